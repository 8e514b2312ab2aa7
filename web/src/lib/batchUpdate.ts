// Updates every provider that can be updated and reports the failures in one toast.
import { useToasts } from '../stores/toasts'
import { describeRequestError } from './requestError'

export { describeRequestError }

export interface UpdatableProvider {
  name: string
  vehicleType?: string
}

export async function batchUpdate(
  providers: UpdatableProvider[],
  update: (name: string) => Promise<unknown>,
  label: string,
): Promise<void> {
  const called = providers.filter((p) => p.vehicleType !== 'Inline')
  const results = await Promise.allSettled(called.map((p) => update(p.name)))
  const failures = results.filter((r): r is PromiseRejectedResult => r.status === 'rejected')
  if (failures.length === 0) return
  const reasons = [...new Set(failures.map((f) => describeRequestError(f.reason)))]
  useToasts().pushToast({
    message: `部分${label}更新失败 (${failures.length}/${called.length})\n原因: ${reasons.join('；')}`,
    type: 'error',
  })
}
