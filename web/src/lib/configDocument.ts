// The document behind the configuration editor: the file as loaded or last saved (the baseline),
// the text the editor entered module mode from, each top-level member's ("module's") text as last
// shown (its draft), the unsaved flag, and saves that run one at a time. The editing area belongs
// to the component; every step here is given the text it shows and answers the text to show next,
// or the reason the step was refused, which is a toast's text.
import {
  canonicalForm,
  emptyModuleValue,
  fitsModule,
  isJsonObject,
  mergeModuleTexts,
  moduleKind,
  moduleList,
  parseJsonc,
  topLevelValueText,
  type JsonObject,
  type JsonValue,
} from './jsonc'
import { NewestAnswer, type Ticket } from './newestAnswer'
import { rawText } from './requestError'

export type EditMode = 'whole' | 'module'
export type Step = { show: string } | { problem: string }
// What a save writes; `root` is the configuration a whole-text save parsed.
export interface SavePlan {
  content: string
  root?: JsonObject
}

const syntaxProblem = (error: unknown) => `JSON 语法错误: ${rawText(error)}`

function parseRoot(content: string): JsonObject | string {
  let value: JsonValue
  try {
    value = parseJsonc(content)
  } catch (error) {
    return syntaxProblem(error)
  }
  return isJsonObject(value) ? value : '配置根节点必须是 JSON 对象'
}

export class ConfigDocument {
  mode: EditMode = 'whole'
  module = 'log'
  modules: string[] = moduleList(undefined)
  dirty = false
  loading = false
  saving = false

  // Parsed only when a step needs it (switching, format, validate, save), never on load.
  private parsed: JsonObject | undefined
  private baseline = ''
  private entry = ''
  private readonly drafts = new Map<string, string>()
  // Every load takes a ticket; an answer or a save that ends under an older one belongs to a file
  // the editor no longer shows.
  private readonly loads = new NewestAnswer()
  private saveQueued = false
  // The flag is not worked out on every keystroke: `edited` marks it behind the text, and the
  // component settles it once typing pauses, or a step settles it first when it needs it.
  private behind = false

  startLoad(): Ticket {
    this.mode = 'whole'
    this.drafts.clear()
    this.parsed = undefined
    this.entry = this.baseline = ''
    this.dirty = this.behind = false
    this.loading = true
    return this.loads.take()
  }

  // False (and nothing changes) when a newer load or leaving made the ticket stale.
  loaded(ticket: Ticket, content: string): boolean {
    if (!ticket()) return false
    this.baseline = this.entry = content
    this.dirty = this.behind = false
    this.loading = false
    return true
  }

  // True when the failed load is still the newest, so its failure is worth telling.
  loadFailed(ticket: Ticket): boolean {
    if (!ticket()) return false
    this.loading = false
    return true
  }

  // The editor was left: outstanding loads and saves no longer touch this document.
  leave(): void {
    this.loads.drop()
  }

  // The text changed. In whole mode a change of length makes it unsaved at once; otherwise the
  // flag is behind and true is answered: settle it once typing pauses.
  edited(length: number): boolean {
    if (this.mode === 'whole' && length !== this.baseline.length) {
      this.dirty = true
      this.behind = false
      return false
    }
    this.behind = true
    return true
  }

  // The flag brought up to the shown text if it was behind.
  settle(shown: string): boolean {
    if (this.behind) this.refresh(shown)
    return this.dirty
  }

  refresh(shown: string): void {
    this.behind = false
    this.dirty = this.isDirty(shown)
  }

  isDirty(shown: string): boolean {
    if (this.mode === 'whole') return shown !== this.baseline
    if (!this.parsed) return true
    const key = this.module
    let value: JsonValue
    try {
      value = parseJsonc(shown)
    } catch {
      return true
    }
    if (!fitsModule(key, value)) return true
    // The file a save would write, compared with the file as loaded or saved: a comment-only edit
    // counts as unsaved.
    const drafts = new Map(this.drafts).set(key, shown)
    return mergeModuleTexts(this.entry, { ...this.parsed, [key]: value }, drafts) !== this.baseline
  }

  toModules(shown: string): Step | null {
    if (this.mode === 'module' || this.loading) return null
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    const wasDirty = this.settle(shown)
    this.entry = shown
    this.drafts.clear()
    for (const key of Object.keys(this.parsed ?? {})) {
      const source = topLevelValueText(shown, key)
      if (source !== undefined) this.drafts.set(key, source)
    }
    const list = moduleList(this.parsed)
    if (!list.includes(this.module)) this.module = list[0] ?? 'log'
    this.mode = 'module'
    return this.carry(wasDirty, this.moduleText())
  }

  // In whole mode only the choice is remembered; in module mode the shown module must hold first.
  chooseModule(key: string, shown: string): Step | null {
    if (key === this.module) return null
    if (this.mode === 'whole') {
      this.module = key
      return null
    }
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    const wasDirty = this.settle(shown)
    this.module = key
    return this.carry(wasDirty, this.moduleText())
  }

  // Back to the whole text: the entry text with each module put back as it was shown.
  toWhole(shown: string): Step | null {
    if (this.mode === 'whole' || this.loading) return null
    const wasDirty = this.settle(shown)
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    this.mode = 'whole'
    const merged = mergeModuleTexts(this.entry, this.parsed ?? {}, this.drafts)
    this.entry = merged
    this.drafts.clear()
    return this.carry(wasDirty, merged)
  }

  // The shown value in two-space form; undo can take it back, so the component dispatches it as
  // an edit and refreshes the flag afterwards.
  formatted(shown: string): Step | null {
    if (this.loading) return null
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    const value = this.mode === 'whole' ? this.parsed : this.parsed?.[this.module]
    return { show: canonicalForm(value) }
  }

  // The text the core checks: the whole text as typed, or the configuration with the shown module.
  checkedContent(shown: string): { content: string } | { problem: string } {
    if (this.mode === 'whole') {
      const root = parseRoot(shown)
      return typeof root === 'string' ? { problem: root } : { content: shown }
    }
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    return { content: canonicalForm(this.parsed ?? {}) }
  }

  // Saves run one at a time: a save asked for while one runs is queued to follow it, so the file
  // always ends with the newest text. The ticket is the load's: a load that starts meanwhile makes
  // the save's result stale for this document. Undefined when nothing is to start now.
  beginSave(): Ticket | undefined {
    if (this.loading) return undefined
    if (this.saving) {
      this.saveQueued = true
      return undefined
    }
    this.saving = true
    return this.loads.current()
  }

  planSave(shown: string): { plan: SavePlan } | { problem: string } {
    if (this.mode === 'whole') {
      const root = parseRoot(shown)
      return typeof root === 'string' ? { problem: root } : { plan: { content: shown, root } }
    }
    const problem = this.commit(shown)
    if (problem !== undefined) return { problem }
    // Each module goes into the file as it is shown, comments included.
    return { plan: { content: mergeModuleTexts(this.entry, this.parsed ?? {}, this.drafts) } }
  }

  // The plan was written: it becomes the baseline, unless the ticket went stale (the file written
  // is no longer the one shown). `shown` is the text when the write ended.
  saved(ticket: Ticket, plan: SavePlan, shown: string): boolean {
    if (!ticket()) return false
    this.baseline = this.entry = plan.content
    if (plan.root) {
      this.parsed = plan.root
      this.modules = moduleList(plan.root)
    }
    this.refresh(shown)
    return true
  }

  // The save under the ticket ended, however it ended. True when a queued save should run now.
  endSave(ticket: Ticket): boolean {
    this.saving = false
    const again = this.saveQueued
    this.saveQueued = false
    return again && ticket()
  }

  // Puts the shown text into the parsed configuration; the reason when it does not fit.
  private commit(shown: string): string | undefined {
    if (this.mode === 'whole') {
      const root = parseRoot(shown)
      if (typeof root === 'string') return root
      this.parsed = root
    } else {
      const key = this.module
      this.drafts.set(key, shown)
      let value: JsonValue
      try {
        value = parseJsonc(shown)
      } catch (error) {
        return syntaxProblem(error)
      }
      if (!fitsModule(key, value)) return `${key} 模块必须是 JSON ${moduleKind(key) === 'array' ? '数组' : '对象'}`
      this.parsed ??= {}
      this.parsed[key] = value
    }
    this.modules = moduleList(this.parsed)
    return undefined
  }

  // The chosen module's text: its draft, else its value in two-space form (an empty one when the
  // file lacks it).
  private moduleText(): string {
    const parsed = (this.parsed ??= {})
    const key = this.module
    if (!Object.prototype.hasOwnProperty.call(parsed, key)) {
      parsed[key] = emptyModuleValue(key)
      this.modules = moduleList(parsed)
    }
    return this.drafts.get(key) ?? canonicalForm(parsed[key])
  }

  // A new text is shown with the unsaved flag carried over: a clear flag stays clear.
  private carry(wasDirty: boolean, content: string): Step {
    this.behind = false
    this.dirty = wasDirty && this.isDirty(content)
    return { show: content }
  }
}
