// A provider tab's list (proxy providers or rule providers) as the core lists them, and whether it
// could be read: the tab is hidden while it cannot. Reads may overlap (the core starts again while
// an update's reload runs): the newest read wins, so an older answer arriving last never puts
// back an old list or hides the tab again.
import { ref, shallowRef } from 'vue'
import type { AxiosResponse } from 'axios'
import { NewestAnswer } from '../lib/newestAnswer'

export function useProviderList<T>(fetchList: () => Promise<AxiosResponse>, readList: (body: unknown) => T[]) {
  const providers = shallowRef<T[]>([])
  const providersLoaded = ref(false)
  const reads = new NewestAnswer()

  async function loadProviders(): Promise<void> {
    const isNewest = reads.take()
    try {
      const { data } = await fetchList()
      if (!isNewest()) return
      providers.value = readList(data)
      providersLoaded.value = true
    } catch {
      if (isNewest()) providersLoaded.value = false
    }
  }

  return { providers, providersLoaded, loadProviders }
}
