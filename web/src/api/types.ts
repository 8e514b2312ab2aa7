// Result records of native commands that the page reads.

export interface ServiceStatus {
  state: string
  pid?: number | null
}

export interface RuntimeFiles {
  [key: string]: unknown
}

export interface RuleSetEntry {
  type: string
  value: string
}

export interface DnsAnswer {
  [key: string]: unknown
}

export interface DnsQueryResult {
  [key: string]: unknown
}
