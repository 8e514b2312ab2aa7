// Result records of native commands that the page reads.

export interface ServiceStatus {
  state: string
  pid?: number | null
}

// What `detect_runtime_files` found in a working folder.
export interface RuntimeFiles {
  baseDir: string // the folder searched, canonical when that succeeded
  singboxPath: string | null
  configPath: string | null
  found: boolean // both paths found
}

export interface RuleSetEntry {
  type: string
  value: string
}

export interface DnsAnswer {
  record_type: string // the mnemonic, "Unknown" for a type without a name
  name: string // fully qualified, with its trailing dot
  ttl: number
  value: string // presentation form
  ip: string | null // A and AAAA only
}

export interface DnsQueryResult {
  source: 'custom' | 'system'
  server: string | null // the server text as typed, trimmed
  records: DnsAnswer[]
}
