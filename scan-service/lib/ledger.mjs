// Credits and usage. A chargeable operation first reserves its cost, then
// either consumes the reservation when it completes or releases it when it
// fails, so `remaining + reserved` only drops by what was actually delivered.
// Every movement is an entry of the ledger; every operation is one usage item.

import { randomUUID } from 'node:crypto';

export const U32_MAX = 4_294_967_295;

export class Ledger {
  constructor(startingBalance) {
    this.remaining = startingBalance;
    this.reserved = 0;
    // What the usage document reports as granted: the starting balance was bought,
    // credits added later through the control interface count as a bonus.
    this.purchased = startingBalance;
    this.bonus = 0;
    this.entries = [];
    this.usage = []; // oldest first; listed newest first
    this.usageById = new Map();
  }

  balance() {
    return { remaining: this.remaining, reserved: this.reserved };
  }

  #record(kind, operationKey, amount) {
    this.entries.push({
      seq: this.entries.length + 1,
      at: new Date().toISOString(),
      kind,
      operationKey,
      amount,
      remaining: this.remaining,
      reserved: this.reserved,
    });
  }

  reserve(operationKey, amount) {
    if (this.remaining < amount) return false;
    this.remaining -= amount;
    this.reserved += amount;
    this.#record('reserve', operationKey, amount);
    return true;
  }

  consume(operationKey, amount) {
    this.reserved -= amount;
    this.#record('consume', operationKey, amount);
  }

  release(operationKey, amount) {
    this.reserved -= amount;
    this.remaining += amount;
    this.#record('release', operationKey, amount);
  }

  setRemaining(remaining) {
    const change = remaining - this.remaining;
    this.remaining = remaining;
    if (change > 0) this.bonus += change;
    this.#record('adjust', null, change);
  }

  openUsage(operationKey, kind) {
    const now = new Date().toISOString();
    const item = { id: randomUUID(), operationKey, kind, status: 'pending', credits: 0, code: null, createdAt: now, updatedAt: now };
    this.usage.push(item);
    this.usageById.set(item.id, item);
    return item;
  }

  settleUsage(item, status, credits, code = null) {
    Object.assign(item, { status, credits, code, updatedAt: new Date().toISOString() });
  }

  // Newest first; the cursor is the id of the last item of the previous page,
  // so items added meanwhile never shift a page. Undefined for an unknown cursor.
  // Items and balance carry what the program's credit history shows.
  usagePage(cursor, pageSize) {
    let end = this.usage.length;
    if (cursor !== null) {
      const item = this.usageById.get(cursor);
      if (!item) return undefined;
      end = this.usage.indexOf(item);
    }
    const start = Math.max(0, end - pageSize);
    const items = this.usage
      .slice(start, end)
      .reverse()
      .map((item) => ({
        id: item.id,
        time: item.createdAt,
        operationId: item.operationKey,
        kind: item.kind,
        status: item.status,
        consumed: item.credits,
        grantType: 'purchased',
        errorCode: item.code,
      }));
    return {
      balance: { ...this.balance(), purchased: this.purchased, bonus: this.bonus },
      items,
      nextCursor: start > 0 ? items[items.length - 1].id : null,
    };
  }
}
