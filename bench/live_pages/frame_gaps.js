// Runs in the page, in both engines: counts animation frames over `ms` and the gaps between them
// (a gap over 50 ms is a stall the user sees). Chromium also reports its long tasks.
(ms, done) => {
  let observer = null
  const longTasks = []
  // WebKit has no long-task entries (and ignores the request for them).
  if ((PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
    observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)))
    observer.observe({ type: 'longtask', buffered: false })
  }
  let last = performance.now()
  let maxGap = 0
  let over50 = 0
  let frames = 0
  const end = last + ms
  const step = (t) => {
    const gap = t - last
    last = t
    frames++
    if (gap > maxGap) maxGap = gap
    if (gap > 50) over50++
    if (t < end) requestAnimationFrame(step)
    else {
      observer?.disconnect()
      done({
        frames,
        maxGap: Math.round(maxGap),
        over50,
        ...(observer ? { longTasks: longTasks.length, longestTask: Math.round(Math.max(0, ...longTasks)) } : {}),
      })
    }
  }
  requestAnimationFrame(step)
}
