// Calls of the application's native commands, one typed wrapper per command the page uses, plus
// the shell's own operations (dialogs, the opener, the window) and the window-visibility flag.
import { readonly, ref } from 'vue'
import { call, listen } from './transport'
import type { ServiceStatus, RuntimeFiles, RuleSetEntry, DnsQueryResult } from './types'

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call(cmd, args) as Promise<T>
}

export const service_status = (serviceName: string) => invoke<ServiceStatus>('service_status', { serviceName })
export const service_start = (serviceName: string) => invoke<null>('service_start', { serviceName })
export const service_stop = (serviceName: string) => invoke<null>('service_stop', { serviceName })
export const service_install = (serviceName: string, singboxPath: string, configPath: string, workingDir: string) =>
  invoke<null>('service_install', { serviceName, singboxPath, configPath, workingDir })
export const helper_running = () => invoke<boolean>('helper_running', {})
export const service_uninstall = (serviceName: string) => invoke<null>('service_uninstall', { serviceName })
export const read_config = (path: string) => invoke<string>('read_config', { path })
export const write_config = (path: string, content: string) => invoke<null>('write_config', { path, content })
export const validate_config = (singboxPath: string, configPath: string, workingDir: string) =>
  invoke<string>('validate_config', { singboxPath, configPath, workingDir })
export const validate_config_content = (singboxPath: string, configPath: string, content: string, workingDir: string) =>
  invoke<string>('validate_config_content', { singboxPath, configPath, content, workingDir })
export const get_singbox_version = (singboxPath: string) => invoke<string>('get_singbox_version', { singboxPath })
export const detect_runtime_files = (baseDir: string) => invoke<RuntimeFiles>('detect_runtime_files', { baseDir })
export const get_running_config_path = () => invoke<string>('get_running_config_path', {})
export const get_remote_config_path = (profileId: string) => invoke<string>('get_remote_config_path', { profileId })
export const delete_file = (path: string) => invoke<null>('delete_file', { path })
export const copy_to_running_config = (sourcePath: string) => invoke<string>('copy_to_running_config', { sourcePath })
export const fetch_url = (url: string) => invoke<string>('fetch_url', { url })
export const srs_list_provider = (workingDir: string, configPath: string, singboxPath: string, tag: string) =>
  invoke<RuleSetEntry[]>('srs_list_provider', { workingDir, configPath, singboxPath, tag })
export const srs_match_provider = (
  workingDir: string,
  configPath: string,
  singboxPath: string,
  tag: string,
  query: string,
) => invoke<boolean>('srs_match_provider', { workingDir, configPath, singboxPath, tag, query })
export const http_ping = (url: string, count = 3) => invoke<number>('http_ping', { url, count })
// No server (null) asks the system's DNS configuration.
export const dns_query = (domain: string, recordType: string, server: string | null) =>
  invoke<DnsQueryResult>('dns_query', { domain, recordType, server })
export const check_system_proxy_inbound = (configPath = '') =>
  invoke<boolean>('check_system_proxy_inbound', { configPath })
export const clear_macos_system_proxy = () => invoke<null>('clear_macos_system_proxy', {})
export const set_close_to_tray = (enabled: boolean) => invoke<null>('set_close_to_tray', { enabled })
export const set_self_proxy = (proxy: string) => invoke<null>('set_self_proxy', { proxy })

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface DialogOptions {
  directory?: boolean
  defaultPath?: string
  multiple?: boolean
  filters?: DialogFilter[]
}

export function openDialog(options: DialogOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) })
}

export function openExternal(address: string): Promise<unknown> {
  return invoke('plugin:shell|open', { path: address })
}

export type WindowAction = 'show' | 'close' | 'minimize' | 'toggle_maximize' | 'start_dragging'

export function windowAction(action: WindowAction): Promise<unknown> {
  return invoke(`plugin:window|${action}`, { label: 'main' })
}

const visible = ref(true)
export const windowVisible = readonly(visible)

let listening = false

// Registered once when the entry script runs; stays for the page's life.
export function listenWindowVisibility(): void {
  if (listening) return
  listening = true
  listen('window-visibility', (payload) => {
    visible.value = payload === true
  }).catch(() => {})
}
