// The proxies page's provider tab: the providers as the core lists them, whether that list could
// be read (the tab is hidden while it cannot), one health check at a time, and the update buttons,
// each update followed by a reload of the providers and of the proxies they feed. Reads of the
// list may overlap (the core starts again while an update's reload runs): the newest one wins.
import { ref, shallowRef } from 'vue'
import { getProxyProviders, healthcheckProxyProvider, updateProxyProvider } from '../api/coreApi'
import { NewestAnswer } from '../lib/newestAnswer'
import { readProxyProviders, type ProxyProvider } from '../lib/proxies'
import { useProxies } from '../stores/proxies'
import { useProviderUpdates } from './useProviderUpdates'

export function useProxyProviders() {
  const { loadProxies } = useProxies()
  const providers = shallowRef<ProxyProvider[]>([])
  const providersLoaded = ref(false)
  const checkingProvider = ref('')
  const providersRead = new NewestAnswer()

  async function loadProviders(): Promise<void> {
    const isNewest = providersRead.take()
    try {
      const { data } = await getProxyProviders()
      if (!isNewest()) return
      providers.value = readProxyProviders(data)
      providersLoaded.value = true
    } catch {
      if (isNewest()) providersLoaded.value = false
    }
  }

  async function healthCheck(name: string): Promise<void> {
    if (checkingProvider.value !== '') return
    checkingProvider.value = name
    try {
      await healthcheckProxyProvider(name)
      await loadProxies()
    } catch {
      // A failed health check changes nothing the page shows.
    } finally {
      checkingProvider.value = ''
    }
  }

  const { updating: updatingProvider, updatingAll, updateOne: updateProvider, updateAll } = useProviderUpdates(
    providers,
    updateProxyProvider,
    () => Promise.all([loadProviders(), loadProxies()]),
    '代理提供商',
  )

  return {
    providers,
    providersLoaded,
    loadProviders,
    checkingProvider,
    healthCheck,
    updatingProvider,
    updatingAll,
    updateProvider,
    updateAll,
  }
}
