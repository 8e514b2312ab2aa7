// "断开全部": one request at a time (the button waits while one runs); a failure is told in a toast.
import { ref } from 'vue'
import { describeRequestError } from '../lib/requestError'
import { useToasts } from '../stores/toasts'

export function useCloseAll(closeAllConnections: () => Promise<void>) {
  const closingAll = ref(false)

  async function closeAll(): Promise<void> {
    if (closingAll.value) return
    closingAll.value = true
    try {
      await closeAllConnections()
    } catch (error) {
      useToasts().pushToast({ message: `断开全部连接失败: ${describeRequestError(error)}`, type: 'error' })
    } finally {
      closingAll.value = false
    }
  }

  return { closingAll, closeAll }
}
