// Runs inside the page (Chromium or the real window) and measures the proxies and rules pages
// against the scaled core: elapsed times with performance.now() and the longest gap between
// animation frames over each step (a gap over 50 ms is a stall the user sees), and when in the step
// that longest gap ended.
// The rule list is asked for in a worker, so its resource entry is the worker's: the answer's
// arrival is the worker's own word that the core answered, on the clock both threads share.
// The list's last part is seen the same way (the page takes it in within a frame or two).
let rulesAnsweredAt = null
let rulesAskedAt = null
let rulesWholeAt = null
const PageWorker = window.Worker
window.Worker = class extends PageWorker {
  constructor(...args) {
    super(...args)
    this.addEventListener('message', (e) => {
      if (e.data?.answered) {
        rulesAnsweredAt = e.data.at - performance.timeOrigin
        if (e.data.asked) rulesAskedAt = e.data.asked - performance.timeOrigin
      }
      if (e.data?.rules && e.data.done) rulesWholeAt = performance.now()
    })
  }
}

window.__benchPages = async function benchPages(options) {
  const $ = (s) => document.querySelector(s)
  const $$ = (s) => document.querySelectorAll(s)
  const pause = (ms) => new Promise((r) => setTimeout(r, ms))
  async function until(check, what, ms = 120000) {
    const end = performance.now() + ms
    while (!check()) {
      if (performance.now() > end) throw new Error(`timed out: ${what}`)
      await pause(5)
    }
  }
  function frames() {
    const gaps = []
    const start = performance.now()
    let last = start
    let on = true
    const tick = (t) => {
      gaps.push([t - last, t])
      last = t
      if (on) requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
    return () => {
      on = false
      const longest = gaps.reduce((a, b) => (b[0] > a[0] ? b : a), [0, start])
      return { maxFrameGapMs: Math.round(longest[0]), longestEndsAtMs: Math.round(longest[1] - start), stalls: gaps.filter(([g]) => g > 50).length }
    }
  }
  async function step(name, action, done, what) {
    const stop = frames()
    const t0 = performance.now()
    await action()
    await until(done, what)
    const elapsedMs = Math.round(performance.now() - t0)
    await pause(100)
    out[name] = { elapsedMs, ...stop() }
  }
  function type(input, text) {
    input.value = text
    input.dispatchEvent(new Event('input', { bubbles: true }))
  }
  const out = {}
  // A person cannot type into the page under the set-up wizard: the figures are of a page set up.
  if ($('[data-testid=setup-wizard]')) throw new Error('the set-up wizard covers the page')

  // The baseline: the frame with its live streams, nothing else happening, for 5 s.
  await step('idle5s', () => pause(5000), () => true, 'nothing')
  // A plain page switch, the floor under every page's opening: the overview to the settings and
  // back, each page's script already loaded by a first, unmeasured round.
  const visit = async (path) => {
    $(`button[data-path="${path}"]`).click()
    await until(() => $(`[data-page=${path.slice(1)}]`), `the page ${path}`)
    await pause(500)
  }
  await visit('/settings')
  await visit('/overview')
  await step('switchToSettings', () => $('button[data-path="/settings"]').click(), () => !!$('[data-page=settings]'), 'the settings page')
  await pause(500)
  await step('switchToOverview', () => $('button[data-path="/overview"]').click(), () => !!$('[data-page=overview]'), 'the overview')
  await pause(1000)
  const clickedAt = performance.now()
  // The first frame that holds rule rows (the whole list may still be arriving).
  let firstRowsAt = null
  const watchRows = () => {
    if ($$('[data-testid=rule-row]').length > 0) firstRowsAt = performance.now()
    else requestAnimationFrame(watchRows)
  }
  requestAnimationFrame(watchRows)
  await step('rulesTabRender', () => $('button[data-path="/rules"]').click(),
    () => $$('[data-testid=rule-row]').length > 0 && $('[data-testid=tab-rules]')?.innerText === `规则 (${options.rules})`,
    'the rule rows')
  // The part spent waiting for the core's answer (the stand-in is slow to serialise 70,000 rules).
  // (Only /rules itself: /providers/rules answers at about the same time.)
  const rulesRequest = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === '/rules').at(-1)
  const answeredAt = rulesAnsweredAt ?? rulesRequest?.responseEnd
  const askedAt = rulesAskedAt ?? rulesRequest?.startTime
  if (askedAt !== null && askedAt !== undefined) out.rulesTabRender.askedAfterClickMs = Math.round(askedAt - clickedAt)
  if (answeredAt !== null && answeredAt !== undefined) {
    out.rulesTabRender.answerArrivedMs = Math.round(answeredAt - clickedAt)
    out.rulesTabRender.afterAnswerMs = out.rulesTabRender.elapsedMs - out.rulesTabRender.answerArrivedMs
    if (firstRowsAt !== null) out.rulesTabRender.firstRowsAfterAnswerMs = Math.round(firstRowsAt - clickedAt) - out.rulesTabRender.answerArrivedMs
  }
  // The whole list in (its last parts arrive after the count shows), so each filter settles at once.
  await until(() => rulesWholeAt !== null && !$('[data-page=rules] .loading-spinner'), 'the whole rule list')
  out.rulesTabRender.wholeListMs = Math.round(rulesWholeAt - clickedAt)
  await pause(200)
  const filter = $('[data-testid=rule-filter]')
  const query = 'site6999'
  // From the last key (or a paste) to the first frame that shows its matches: the count on the tab
  // is the one the list settles on and every row in view holds the text. Looked at in each frame
  // after the page's own frame work (the key's handlers have run and asked for their frame
  // first), so the frame found is the one that draws the list; the list is then watched for a
  // second more to learn what it settles on. The first look is asked for once the key's own
  // microtasks have run, before any frame can begin (a page that changes the list in the key's
  // task is drawn in the very next frame, which a look asked for after a timer could miss). The
  // frame after the one found begins once that one is drawn: `drawnMs`, the time to it, holds
  // the engine's drawing of the list as well.
  async function keyToList(text) {
    const needle = text.toLowerCase()
    const seen = []
    const at = performance.now()
    type(filter, text)
    await Promise.resolve()
    await new Promise((resolve) => {
      const look = () => {
        const now = performance.now()
        const rows = [...$$('[data-testid=rule-row]')]
        seen.push([now - at, $('[data-testid=tab-rules]').innerText, rows.length > 0 && rows.every((r) => r.innerText.toLowerCase().includes(needle))])
        if (now - at > 1000 && seen.length > 5) resolve()
        else requestAnimationFrame(look)
      }
      requestAnimationFrame(look)
    })
    const settled = seen[seen.length - 1][1]
    const first = seen.findIndex(([, count, rows]) => count === settled && rows)
    return first < 0 ? { ms: null, frames: null, drawnMs: null } : { ms: Math.round(seen[first][0]), frames: first + 1, drawnMs: Math.round(seen[first + 1][0]) }
  }
  let lastKey = null
  await step('rulesFilterTyping', async () => {
    for (let i = 1; i < query.length; i++) {
      type(filter, query.slice(0, i))
      await pause(80)
    }
    lastKey = await keyToList(query)
  }, () => $('[data-testid=tab-rules]').innerText !== `规则 (${options.rules})`, 'the filtered rules')
  out.rulesFilterTyping.lastKeyToListMs = lastKey.ms
  out.rulesFilterTyping.lastKeyToListFrames = lastKey.frames
  out.rulesFilterTyping.lastKeyToDrawnMs = lastKey.drawnMs
  out.rulesFiltered = $('[data-testid=tab-rules]').innerText
  // A key taken back (a text that holds more rules than the one before it).
  let back = null
  await step('rulesFilterBackspace', async () => {
    back = await keyToList(query.slice(0, -1))
  }, () => true, 'the filter after a key taken back')
  out.rulesFilterBackspace.keyToListMs = back.ms
  out.rulesFilterBackspace.keyToListFrames = back.frames
  out.rulesFilterBackspace.keyToDrawnMs = back.drawnMs
  type(filter, '')
  await pause(500)
  let pasted = null
  await step('rulesFilterPaste', async () => {
    pasted = await keyToList(query)
  }, () => true, 'the pasted filter')
  out.rulesFilterPaste.pasteToListMs = pasted.ms
  out.rulesFilterPaste.pasteToListFrames = pasted.frames
  out.rulesFilterPaste.pasteToDrawnMs = pasted.drawnMs
  type(filter, '')
  await pause(500)
  // A paste of a text typed nowhere before, which no earlier text narrows: a pass over every rule.
  let pastedNew = null
  await step('rulesFilterPasteNew', async () => {
    pastedNew = await keyToList('hk-01')
  }, () => true, 'the pasted new filter')
  out.rulesFilterPasteNew.pasteToListMs = pastedNew.ms
  out.rulesFilterPasteNew.pasteToListFrames = pastedNew.frames
  out.rulesFilterPasteNew.pasteToDrawnMs = pastedNew.drawnMs
  out.rulesFilteredNew = $('[data-testid=tab-rules]').innerText
  type(filter, '')
  await pause(300)

  await step('proxiesOpen', () => $('button[data-path="/proxies"]').click(),
    () => !!$('[data-testid=group-card][data-name=big]'), 'the big group')
  const card = () => $('[data-testid=group-card][data-name=big]')
  await step('groupExpand', () => card().querySelector('[data-testid=group-name]').click(),
    () => card().querySelectorAll('[data-testid=tile]').length > 0, 'the tiles in view')
  out.renderedTiles = card().querySelectorAll('[data-testid=tile]').length
  await step('groupTest', async () => {
    card().querySelector('[data-testid=group-test]').click()
    await until(() => card().querySelector('[data-testid=group-test] .loading'), 'the test to start')
  }, () => !card().querySelector('[data-testid=group-test] .loading'), 'the group test to end')
  out.testedTilesInView = [...card().querySelectorAll('[data-testid=tile] [data-testid=latency]')].filter((e) => e.textContent.trim().endsWith('ms')).length

  if (options.viewerProvider) try {
    $('button[data-path="/rules"]').click()
    await until(() => $('[data-page=rules] [data-testid=tab-providers]'), 'the rules page\'s providers tab')
    $('[data-testid=tab-providers]').click()
    await until(() => $(`[data-testid=rule-provider][data-name="${options.viewerProvider}"]`), `the provider in: ${$('[data-page=rules]')?.innerText.slice(0, 300)}`, 20000)
    await step('viewerList', () => $(`[data-testid=rule-provider][data-name="${options.viewerProvider}"]`).click(),
      () => !!$('[data-testid=viewer-count]') || !!$('[data-testid=viewer-error]'), 'the listing')
    out.viewerCount = ($('[data-testid=viewer-count]') ?? $('[data-testid=viewer-error]')).innerText.trim()
    const viewerFilter = $('[data-testid=viewer-filter]')
    await step('viewerFilter', () => type(viewerFilter, options.viewerQuery),
      () => {
        const m = /显示 (\d+) \/ 共 (\d+)/.exec($('[data-testid=viewer-count]')?.innerText ?? '')
        return m && Number(m[1]) < Number(m[2])
      }, 'the filtered entries')
    out.viewerFiltered = $('[data-testid=viewer-count]').innerText.trim()
  } catch (e) {
    out.viewerError = String(e)
  }
  return out
}
