// The chart library, trimmed to what the overview draws with it: the topology's sankey diagram on
// canvas (the sparklines draw themselves, lib/sparkline.ts). Loaded through chartLoader, once the
// topology has data to draw.
import { use, init, type EChartsType } from 'echarts/core'
import { SankeyChart } from 'echarts/charts'
import { TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'

use([SankeyChart, TooltipComponent, CanvasRenderer])

export { init, type EChartsType }
