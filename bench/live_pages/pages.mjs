// The pages both halves of the live pages bench visit; kept in step with PAGES in
// webkitgtk_chromium_bench.py.
export const PAGES = [
  { name: 'baseline', path: '/settings', ready: '[data-page=settings]' },
  { name: 'logs', path: '/logs', ready: '[data-testid=log-line]' },
  { name: 'connections', path: '/connections', ready: '[data-testid=connection-row]' },
  { name: 'connections-by-host', path: '/connections', ready: '[data-testid=connection-row]', sortByHost: true },
  { name: 'overview', path: '/overview', ready: '[data-testid=topology-chart] canvas' },
  { name: 'proxies', path: '/proxies', ready: '[data-page=proxies]' },
]
