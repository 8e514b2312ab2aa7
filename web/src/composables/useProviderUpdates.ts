// Updates every provider that can be updated and reports the failures in one toast.
import { ref, type Ref } from 'vue'
import { useToasts } from '../stores/toasts'
import { describeRequestError } from '../lib/requestError'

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

// The update buttons of a provider tab: one provider, or every one at once, each followed by
// `reload` (the providers and what they feed). `updating` names the provider being updated.
export function useProviderUpdates(
  providers: Ref<UpdatableProvider[]>,
  update: (name: string) => Promise<unknown>,
  reload: () => Promise<unknown>,
  label: string,
) {
  const updating = ref('')
  const updatingAll = ref(false)

  async function updateOne(name: string): Promise<void> {
    updating.value = name
    try {
      await update(name)
      await reload()
    } catch (error) {
      useToasts().pushToast({ message: `更新${label}失败\n${name}\n原因: ${describeRequestError(error)}`, type: 'error' })
    } finally {
      updating.value = ''
    }
  }

  async function updateAll(): Promise<void> {
    updatingAll.value = true
    try {
      await batchUpdate(providers.value, update, label)
      await reload()
    } finally {
      updatingAll.value = false
    }
  }

  return { updating, updatingAll, updateOne, updateAll }
}
