import { describe, expect, it } from "vitest";
import { createRefreshQueue } from "./refresh-queue";
import { idle } from "./testing/harness";

/** A queue whose refreshes wait until the test lets them end, with a log of starts and ends. */
function setup(exists: (d: string) => boolean = () => true) {
  const log: string[] = [];
  const open = new Map<string, () => void>();
  let paused = false;
  const work = (name: string) => {
    log.push(`start ${name}`);
    return new Promise<void>((resolve) =>
      open.set(name, () => {
        log.push(`end ${name}`);
        open.delete(name);
        resolve();
      }),
    );
  };
  const queue = createRefreshQueue({
    paused: () => paused,
    refreshGlobal: () => work("global"),
    refreshDirectory: (d) => work(d),
    exists,
  });
  const finish = async (...names: string[]) => {
    for (const name of names) open.get(name)!();
    await idle();
  };
  return { queue, log, open, finish, pause: (on: boolean) => (paused = on) };
}

describe("the refresh queue", () => {
  it("runs the global refresh first, then directories two at a time, each batch after the last ended", async () => {
    const { queue, log, open, finish } = setup();
    queue.push("/a");
    queue.push("/b");
    queue.push("/c");
    queue.global();
    queue.push("/a");
    expect(queue.size).toBe(4);
    await idle();
    expect(log).toEqual(["start global"]);
    await finish("global");
    expect([...open.keys()]).toEqual(["/a", "/b"]);
    await finish("/a");
    expect([...open.keys()]).toEqual(["/b"]);
    await finish("/b");
    expect([...open.keys()]).toEqual(["/c"]);
    await finish("/c");
    expect(queue.size).toBe(0);
    expect(log).toEqual([
      "start global",
      "end global",
      "start /a",
      "start /b",
      "end /a",
      "end /b",
      "start /c",
      "end /c",
    ]);
  });

  it("starts nothing while paused and picks up work pushed during a drain", async () => {
    const { queue, log, finish, pause } = setup();
    pause(true);
    queue.push("/a");
    await idle();
    expect(log).toEqual([]);
    pause(false);
    queue.push("/b");
    await idle();
    expect(log).toEqual(["start /a", "start /b"]);
    queue.global();
    await finish("/a", "/b");
    expect(log.slice(-1)).toEqual(["start global"]);
  });

  it("skips forgotten directories and ones without a store, and drops everything on cancel", async () => {
    const { queue, log, finish } = setup((d) => d !== "/gone");
    queue.push("/gone");
    queue.push("/forgotten");
    queue.push("/kept");
    queue.forget("/forgotten");
    await idle();
    expect(log).toEqual(["start /kept"]);
    queue.push("/late");
    queue.global();
    queue.cancel();
    expect(queue.size).toBe(0);
    await finish("/kept");
    expect(log).toEqual(["start /kept", "end /kept"]);
  });
});
