// The chart library, trimmed to what the overview draws: smooth area lines and a sankey diagram
// on canvas. Loaded through chartLoader, once a chart has data to draw.
import { use, init, type EChartsType } from 'echarts/core'
import { LineChart, SankeyChart } from 'echarts/charts'
import { GridComponent, TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

use([LineChart, SankeyChart, GridComponent, TooltipComponent, CanvasRenderer])

export { init, type EChartsType }
