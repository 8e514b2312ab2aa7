// The proxies page's provider tab: the providers' list (useProviderList), one health check at a
// time, and the update buttons, each update followed by a reload of the providers and of the
// proxies they feed.
import { ref } from 'vue'
import { getProxyProviders, healthcheckProxyProvider, updateProxyProvider } from '../api/coreApi'
import { readProxyProviders } from '../lib/proxies'
import { useProxies } from '../stores/proxies'
import { useProviderList } from './useProviderList'
import { useProviderUpdates } from './useProviderUpdates'

export function useProxyProviders() {
  const { loadProxies } = useProxies()
  const { providers, providersLoaded, loadProviders } = useProviderList(getProxyProviders, readProxyProviders)
  const checkingProvider = ref('')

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
