// Where profile files are: the rules that need no native call.

// Ids become file names in the data folder: only letters, digits, "-" and "_", so that a
// tampered settings record cannot name another file.
export function isValidProfileId(id: string): boolean {
  return /^[A-Za-z0-9_-]+$/.test(id)
}

// The path of a new local profile: complete paths stay as typed, others are taken relative to
// the working folder.
const COMPLETE = /^(\/|\\\\|[A-Za-z]:[/\\])/

export function completeLocalPath(path: string, workingDir: string): { path: string } | { error: string } {
  if (COMPLETE.test(path)) return { path }
  const dir = workingDir.trim()
  if (dir === '') return { error: '工作目录未配置，请输入完整路径' }
  return { path: dir.endsWith('/') || dir.endsWith('\\') ? dir + path : `${dir}/${path}` }
}
