// Reduces the core's version output to one display line.
export function cleanVersionLine(text: string): string {
  const line = text.split(/\r?\n/).find((l) => l.trim() !== '') ?? text
  return line
    .trim()
    .replace(/\bversion\b/gi, '')
    .replace(/\s{2,}/g, ' ')
    .trim()
}
