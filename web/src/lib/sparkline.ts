// The overview's sparklines drawn on a plain canvas: a smooth line over the last 60 samples with
// the area under it shaded, and the scale's two labels (the top and its half) on the right. Drawn
// once when what it shows changes, never on a frame loop: a chart library keeps its own animation
// loop running for frames after each paint, several charts' loops together kept the page drawing
// every frame.

export interface SparkScale {
  // The top of the scale: the largest value, never below the asked minimum.
  top: number
  labels: { value: number; text: string }[]
}

export const TOP_GAP = 8
export const LABEL_GAP = 4
export const LABEL_FONT = '9px sans-serif'
export const LABEL_COLOUR = '#9ca3af'
// As the smooth lines of the chart library the page used before: control points pulled this far
// towards the neighbours, held inside the range of the two points they join.
const SMOOTH = 0.5

export function sparkScale(values: number[], min: number, labels?: (value: number) => string): SparkScale {
  const top = Math.max(min, ...values)
  if (!labels) return { top, labels: [] }
  return {
    top,
    labels: [top, top / 2].map((value) => ({ value, text: value === 0 ? '' : labels(value) })).filter((l) => l.text !== ''),
  }
}

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

// The samples as points in `box`, the first on its left edge and the last on its right.
export function sparkPoints(values: number[], top: number, box: Box): [number, number][] {
  const n = values.length
  const step = n > 1 ? box.width / (n - 1) : 0
  const bottom = box.top + box.height
  return values.map((v, i) => [box.left + i * step, top > 0 ? bottom - (Math.max(0, v) / top) * box.height : bottom])
}

export type Segment = [cp0x: number, cp0y: number, cp1x: number, cp1y: number, x: number, y: number]

// Cubic segments through `points`, each control point kept between the two points it joins, so
// the curve never overshoots a peak nor dips below the bottom.
export function smoothSegments(points: [number, number][]): Segment[] {
  const out: Segment[] = []
  if (points.length < 2) return out
  let [cp0x, cp0y] = points[0]
  for (let i = 1; i < points.length; i++) {
    const [px, py] = points[i - 1]
    const [x, y] = points[i]
    const next = points[i + 1]
    if (!next) {
      out.push([cp0x, cp0y, x, y, x, y])
      break
    }
    const [nx, ny] = next
    const prevLen = Math.hypot(x - px, y - py)
    const nextLen = Math.hypot(nx - x, ny - y)
    const ratio = prevLen + nextLen > 0 ? nextLen / (prevLen + nextLen) : 0.5
    let ncx = x + (nx - px) * SMOOTH * ratio
    let ncy = y + (ny - py) * SMOOTH * ratio
    ncx = Math.max(Math.min(ncx, Math.max(nx, x)), Math.min(nx, x))
    ncy = Math.max(Math.min(ncy, Math.max(ny, y)), Math.min(ny, y))
    let cp1x = nextLen > 0 ? x - ((ncx - x) * prevLen) / nextLen : x
    let cp1y = nextLen > 0 ? y - ((ncy - y) * prevLen) / nextLen : y
    cp1x = Math.max(Math.min(cp1x, Math.max(px, x)), Math.min(px, x))
    cp1y = Math.max(Math.min(cp1y, Math.max(py, y)), Math.min(py, y))
    // The next segment's first control point stays on the line through the point and the one
    // just moved into range, so the curve stays smooth through the point.
    if (prevLen > 0) {
      ncx = x + ((x - cp1x) * nextLen) / prevLen
      ncy = y + ((y - cp1y) * nextLen) / prevLen
    }
    out.push([cp0x, cp0y, cp1x, cp1y, x, y])
    cp0x = ncx
    cp0y = ncy
  }
  return out
}

// What a drawing depends on, so that a new sample that changes nothing on screen (a quiet core
// sending zeros) draws nothing.
export function pictureKey(values: number[], top: number, width: number, height: number, ratio: number, right: number, colour: string): string {
  return `${width}x${height}@${ratio}|${right}|${top}|${colour}|${values.join(',')}`
}

export interface SparkPicture {
  values: number[]
  scale: SparkScale
  colour: string
  // The room right of the line for the labels, in CSS pixels.
  right: number
}

// Paints the sparkline on a context whose transform maps CSS pixels, over a `width`×`height` area.
export function paintSparkline(ctx: CanvasRenderingContext2D, picture: SparkPicture, width: number, height: number): void {
  ctx.clearRect(0, 0, width, height)
  const box = { left: 0, top: TOP_GAP, width: Math.max(0, width - picture.right), height: Math.max(0, height - TOP_GAP) }
  const points = sparkPoints(picture.values, picture.scale.top, box)
  const segments = smoothSegments(points)
  const bottom = box.top + box.height
  if (points.length > 1) {
    const trace = () => {
      ctx.moveTo(points[0][0], points[0][1])
      for (const s of segments) ctx.bezierCurveTo(s[0], s[1], s[2], s[3], s[4], s[5])
    }
    // The shading runs from the line's highest point down to the bottom.
    const highest = Math.min(...points.map((p) => p[1]))
    const gradient = ctx.createLinearGradient(0, highest, 0, bottom)
    gradient.addColorStop(0, `${picture.colour}60`)
    gradient.addColorStop(1, `${picture.colour}10`)
    ctx.beginPath()
    trace()
    ctx.lineTo(points[points.length - 1][0], bottom)
    ctx.lineTo(points[0][0], bottom)
    ctx.closePath()
    ctx.fillStyle = gradient
    ctx.fill()
    ctx.beginPath()
    trace()
    ctx.lineWidth = 1.5
    ctx.lineJoin = 'round'
    ctx.strokeStyle = picture.colour
    ctx.stroke()
  }
  ctx.font = LABEL_FONT
  ctx.fillStyle = LABEL_COLOUR
  ctx.textBaseline = 'middle'
  ctx.textAlign = 'left'
  for (const label of picture.scale.labels) {
    const y = bottom - (picture.scale.top > 0 ? (label.value / picture.scale.top) * box.height : 0)
    ctx.fillText(label.text, box.left + box.width + LABEL_GAP, y)
  }
}
