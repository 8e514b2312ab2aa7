import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { startRulesWorker } from './api/rulesWorkerStart'

// Each page's script loads on the first visit of its route.
export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/overview' },
  // The window opens the page itself: its first view is the overview.
  { path: '/index.html', redirect: '/overview' },
  { path: '/overview', name: 'overview', component: () => import('./pages/OverviewPage.vue') },
  { path: '/proxies', name: 'proxies', component: () => import('./pages/ProxiesPage.vue') },
  { path: '/connections', name: 'connections', component: () => import('./pages/ConnectionsPage.vue') },
  { path: '/logs', name: 'logs', component: () => import('./pages/LogsPage.vue') },
  {
    path: '/rules',
    name: 'rules',
    component: () => import('./pages/RulesPage.vue'),
    // The rule list is asked for with the click, not once the page's script has run and mounted,
    // and its worker starts loading at once, beside the store's script.
    beforeEnter: () => {
      startRulesWorker()
      void import('./stores/rules').then((m) => m.loadRulesEarly()).catch(() => {})
    },
  },
  { path: '/settings', name: 'settings', component: () => import('./pages/SettingsPage.vue') },
  { path: '/config', name: 'config', component: () => import('./pages/ConfigPage.vue') },
  { path: '/config-editor', redirect: '/config' },
]

export function makeRouter() {
  return createRouter({ history: createWebHistory('/'), routes })
}
