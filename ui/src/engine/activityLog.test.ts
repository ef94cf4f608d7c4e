import { describe, expect, it } from "vitest";

import { ActivityLog, LOG_LIMIT } from "./activityLog";

describe("ActivityLog", () => {
  it("keeps the newest lines first, at most the limit, and tells of every change", () => {
    let changes = 0;
    const log = new ActivityLog(() => changes++);
    for (let i = 0; i <= LOG_LIMIT; i++) log.add("a", "n", `line ${i}`, "info");
    expect(LOG_LIMIT).toBe(400);
    expect(log.entries).toHaveLength(400);
    expect(log.entries[0]).toMatchObject({ id: 400, linkId: "a", status: "line 400" });
    expect(log.entries.at(-1)?.status).toBe("line 1");
    expect(changes).toBe(401);
  });

  it("hands out a new list at every change and goes on numbering after a clear", () => {
    const log = new ActivityLog(() => undefined);
    log.add("a", "x.jpg", "compressing…", "work");
    const before = log.entries;
    log.add("b", "y.jpg", "uploaded · 1 KB → 1 KB", "ok");
    expect(before).toHaveLength(1);
    expect(log.entries.map((e) => [e.id, e.name, e.kind])).toEqual([
      [1, "y.jpg", "ok"],
      [0, "x.jpg", "work"],
    ]);
    log.clear();
    expect(log.entries).toEqual([]);
    log.add("a", "z.jpg", "up to date", "info");
    expect(log.entries[0]?.id).toBe(2);
  });
});
