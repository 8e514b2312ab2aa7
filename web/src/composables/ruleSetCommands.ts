// The native rule-set commands as the rules page calls them: with the configured core folders and
// the running configuration, whose path is asked afresh for each search or listing.
import { get_running_config_path, srs_list_provider, srs_match_provider } from '../api/bridge'
import type { RuleSetEntry } from '../lib/rules'
import { useSettings } from '../stores/settings'

export async function runningConfigPath(): Promise<string> {
  try {
    return await get_running_config_path()
  } catch {
    return ''
  }
}

export function matchRuleSet(tag: string, query: string, configPath: string): Promise<boolean> {
  const { config } = useSettings()
  return srs_match_provider(config.value.workingDir ?? '', configPath, config.value.singboxPath ?? '', tag, query)
}

export function listRuleSet(tag: string, configPath: string): Promise<RuleSetEntry[]> {
  const { config } = useSettings()
  return srs_list_provider(config.value.workingDir ?? '', configPath, config.value.singboxPath ?? '', tag)
}
