// Newest call wins: a page that may ask again before the last answer arrives (a new search, a
// reload, a changed selection) takes a ticket per call, and an answer is applied only while its
// ticket is still the newest. `drop()` makes every outstanding ticket stale (the page left, or
// the data was reset).
export type Ticket = () => boolean

export class NewestAnswer {
  private newest = 0

  // A new ticket; every earlier one is stale from now on.
  take(): Ticket {
    const mine = ++this.newest
    return () => mine === this.newest
  }

  // The ticket of the call in progress, for work that follows it (a save after a load) without
  // starting a new call.
  current(): Ticket {
    const mine = this.newest
    return () => mine === this.newest
  }

  drop(): void {
    this.newest++
  }
}
