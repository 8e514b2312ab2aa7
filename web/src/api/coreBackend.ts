// The core API in use: its address and secret, read at every request and socket opening through a
// getter that the page installs once at start. api/ reads no store; whoever owns the backends
// (the settings) hands them in here.
export interface CoreBackend {
  url: string
  secret: string
}

let getter: () => CoreBackend = () => ({ url: '', secret: '' })

export function setCoreBackend(get: () => CoreBackend): void {
  getter = get
}

export function coreBackend(): CoreBackend {
  return getter()
}
