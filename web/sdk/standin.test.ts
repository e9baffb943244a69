// @vitest-environment node
// The operation table against the stand-in sidecar: each row the stand-in
// models must reach the stand-in's handler of that very operation, and the
// model keeps its state and its events consistent.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createSdkForServer, type GlobalEvent } from "./client";
import { OPERATIONS, pathFields, type OperationName, type OperationRow } from "./operations";
import { startStandin, type RunningStandin } from "./testing/standin";

let standin: RunningStandin;
beforeAll(async () => {
  standin = await startStandin({ STANDIN_SEED_MESSAGES: "5", STANDIN_HEARTBEAT_MS: "200" });
});
afterAll(() => standin?.stop());

const server = () => ({ url: standin.url, username: standin.username, password: standin.password });

// What the web interface needs of the stand-in today.
const MODELLED: OperationName[] = [
  "global.health",
  "global.event",
  "path.get",
  "project.list",
  "project.current",
  "project.update",
  "provider.list",
  "provider.auth",
  "config.get",
  "config.update",
  "global.config.get",
  "global.config.update",
  "session.list",
  "session.get",
  "session.create",
  "session.update",
  "session.delete",
  "session.messages",
  "session.message",
  "session.deleteMessage",
  "part.update",
  "part.delete",
  "session.diff",
  "session.todo",
  "session.status",
  "session.children",
  "file.list",
  "file.read",
  "find.files",
  "app.agents",
  "command.list",
  "mcp.status",
  "lsp.status",
  "formatter.status",
  "vcs.get",
  "permission.list",
  "question.list",
];

describe("operation table against the stand-in", () => {
  it("routes every modelled row to its own handler and answers the rest NotFoundError", async () => {
    const reached: string[] = [];
    for (const [name, row] of Object.entries(OPERATIONS) as [string, OperationRow][]) {
      if (row.stream) continue;
      const path = pathFields(row.path).reduce((p, f) => p.replace(`{${f}}`, "x"), row.path);
      const response = await fetch(standin.url + path + "?directory=%2Ftmp", {
        method: row.method,
        headers: { Authorization: "Basic " + btoa(`halvi:${standin.password}`) },
      });
      const route = response.headers.get("x-standin-route");
      if (route) {
        expect(route, name).toBe(name);
        reached.push(name);
      } else {
        expect(response.status, name).toBe(404);
        expect((await response.json()).name, name).toBe("NotFoundError");
      }
    }
    expect(reached.sort()).toEqual(MODELLED.filter((n) => n !== "global.event").sort());
  }, 30000);

  it("keeps sessions, pages messages with x-next-cursor and reports each change on the stream", async () => {
    const events: GlobalEvent[] = [];
    const controller = new AbortController();
    const streamClient = createSdkForServer({ server: server(), signal: controller.signal });
    const { stream } = await streamClient.global.event();
    const reading = (async () => {
      for await (const e of stream) events.push(e);
    })();
    await expect.poll(() => events.length).toBeGreaterThan(0);

    const client = createSdkForServer({ server: server(), directory: "/tmp/é", throwOnError: true });
    const created = (await client.session.create({ title: "first" })).data as { id: string; directory: string };
    expect(created.directory).toBe("/tmp/é");
    await client.session.update({ sessionID: created.id, title: "renamed" });
    expect(((await client.session.list({ roots: true })).data as { title: string }[]).map((s) => s.title)).toEqual([
      "renamed",
    ]);

    const first = await client.session.messages({ sessionID: created.id, limit: 2 });
    const cursor = first.response.headers.get("x-next-cursor");
    expect((first.data as unknown[]).length).toBe(2);
    expect(cursor).toBeTruthy();
    const older = await client.session.messages({ sessionID: created.id, limit: 10, before: cursor });
    expect((older.data as unknown[]).length).toBe(3);
    expect(older.response.headers.get("x-next-cursor")).toBeNull();

    await client.session.delete({ sessionID: created.id });
    const gone = await createSdkForServer({ server: server() }).session.get({ sessionID: created.id });
    expect((gone.error as { name: string }).name).toBe("NotFoundError");

    await expect
      .poll(() => events.map((e) => e.payload.type).filter((t) => t.startsWith("session.")))
      .toEqual(["session.created", "session.updated", "session.deleted"]);
    expect(events[0]!.payload.type).toBe("server.connected");
    expect(events.find((e) => e.payload.type === "session.created")!.directory).toBe("/tmp/é");
    // An idle stream still carries an event within the heartbeat.
    await expect.poll(() => events.some((e) => e.payload.type === "server.heartbeat"), { timeout: 2000 }).toBe(true);
    controller.abort();
    await reading;
  });

  it.each(["/tmp/a%20b", "/tmp/100%", "/tmp/Ärger über Öl", "/tmp/plain project"])(
    "the folder %s round-trips through the directory header exactly",
    async (directory) => {
      const client = createSdkForServer({ server: server(), directory, throwOnError: true });
      const created = (await client.session.create({ title: "here" })).data as { directory: string };
      expect(created.directory).toBe(directory);
    },
  );

  it("refuses a directory header that is not UTF-8 before it changes anything, and an unknown cursor", async () => {
    const client = createSdkForServer({ server: server(), throwOnError: true });
    const count = async () => ((await client.session.list({})).data as unknown[]).length;
    const before = await count();
    const raw = createSdkForServer({ server: server(), headers: { "x-ostrapod-directory": "/tmp/%FF%FE" } });
    const refused = await raw.session.create({ title: "never" });
    expect(refused.response?.status).toBe(400);
    expect(refused.error).toMatchObject({ name: "BadRequestError", data: { message: expect.stringMatching(/UTF-8/) } });
    expect(await count()).toBe(before);

    const created = (await client.session.create({ title: "paged" })).data as { id: string };
    const page = await createSdkForServer({ server: server() }).session.messages({
      sessionID: created.id,
      before: "msg_gone",
    });
    expect(page.response?.status).toBe(400);
    expect(page.error).toMatchObject({ name: "BadRequestError", data: { message: "no such cursor: msg_gone" } });
  });

  it("changes messages and parts, each change reported on the stream", async () => {
    const events: GlobalEvent[] = [];
    const controller = new AbortController();
    const { stream } = await createSdkForServer({ server: server(), signal: controller.signal }).global.event();
    const reading = (async () => {
      for await (const e of stream) events.push(e);
    })();
    await expect.poll(() => events.length).toBeGreaterThan(0);
    const client = createSdkForServer({ server: server(), directory: "/tmp/parts", throwOnError: true });
    const { id: sessionID } = (await client.session.create({})).data as { id: string };
    const [first] = (await client.session.messages({ sessionID })).data as { info: { id: string } }[];
    const messageID = first!.info.id;
    await client.part.update({ sessionID, messageID, partID: "prt_new", part: { type: "text", text: "hi" } });
    const read = (await client.session.message({ sessionID, messageID })).data as { parts: { id: string }[] };
    expect(read.parts.map((p) => p.id)).toContain("prt_new");
    await client.part.delete({ sessionID, messageID, partID: "prt_new" });
    await client.session.deleteMessage({ sessionID, messageID });
    const left = (await client.session.messages({ sessionID })).data as { info: { id: string } }[];
    expect(left.map((m) => m.info.id)).not.toContain(messageID);
    const missing = await createSdkForServer({ server: server() }).part.delete({ sessionID, messageID, partID: "x" });
    expect((missing.error as { name: string }).name).toBe("NotFoundError");

    await expect
      .poll(() => events.filter((e) => e.payload.type.startsWith("message.")).map((e) => e.payload.type))
      .toEqual(["message.part.updated", "message.part.removed", "message.removed"]);
    const updated = events.find((e) => e.payload.type === "message.part.updated")!;
    expect(updated.directory).toBe("/tmp/parts");
    expect(updated.payload.properties.part).toMatchObject({ id: "prt_new", messageID, sessionID, text: "hi" });
    controller.abort();
    await reading;
  });

  it("streams a burst of part deltas, reports configuration changes, and breaks its streams off on request", async () => {
    const events: GlobalEvent[] = [];
    const errors: unknown[] = [];
    const controller = new AbortController();
    const streamClient = createSdkForServer({ server: server(), signal: controller.signal });
    const { stream } = await streamClient.global.event(undefined, {
      onSseError: (e) => errors.push(e),
      sseDefaultRetryDelay: 50,
    });
    const reading = (async () => {
      for await (const e of stream) events.push(e);
    })();
    await expect.poll(() => events.length).toBeGreaterThan(0);

    const client = createSdkForServer({ server: server(), directory: "/tmp/burst", throwOnError: true });
    await client.config.update({ config: { theme: "x" } });
    const session = (await client.session.create({ title: "b" })).data as { id: string };
    const control = (path: string, body: unknown) =>
      fetch(standin.url + path, {
        method: "POST",
        headers: { Authorization: "Basic " + btoa(`halvi:${standin.password}`), "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
    const burst = await control("/standin/burst", { sessionID: session.id, count: 3000 });
    const part = (await burst.json()) as { partID: string; messageID: string; text: string };

    const ofBurst = () => events.filter((e) => e.payload.properties.partID === part.partID);
    await expect.poll(() => ofBurst().length, { timeout: 10000 }).toBe(3000);
    const types = events.map((e) => e.payload.type);
    const at = types.indexOf("message.part.updated");
    expect(types.slice(at - 1, at + 2)).toEqual(["message.updated", "message.part.updated", "message.part.delta"]);
    expect(types).toContain("server.instance.disposed");
    expect(events.find((e) => e.payload.type === "server.instance.disposed")!.directory).toBe("/tmp/burst");
    expect(
      ofBurst()
        .map((e) => e.payload.properties.delta)
        .join(""),
    ).toBe(part.text);
    // The stored message carries the whole text, as a later page load reads it.
    const page = (await client.session.messages({ sessionID: session.id })).data as { parts: { text: string }[] }[];
    expect(page.at(-1)!.parts[0]!.text).toBe(part.text);

    for (const [body, status] of [
      [{ sessionID: session.id, count: 0 }, 400],
      [{ sessionID: session.id, count: "5" }, 400],
      [{ sessionID: "ses_missing", count: 1 }, 404],
      [[1, 2], 400],
    ] as const)
      expect((await control("/standin/burst", body)).status, JSON.stringify(body)).toBe(status);

    const connects = () => events.filter((e) => e.payload.type === "server.connected").length;
    expect(connects()).toBe(1);
    expect(await (await control("/standin/kill-streams", {})).json()).toEqual({ killed: 1 });
    // The reader sees a broken body, not an orderly end, and connects again.
    await expect.poll(() => errors.length, { timeout: 5000 }).toBe(1);
    await expect.poll(connects, { timeout: 5000 }).toBe(2);
    controller.abort();
    await reading;
  }, 30000);

  it("lists and finds real files of the request's directory", async () => {
    const client = createSdkForServer({ server: server(), throwOnError: true });
    const here = new URL(".", import.meta.url).pathname.replace(/\/$/, "");
    const listed = (await client.file.list({ directory: here, path: "" })).data as { name: string; type: string }[];
    expect(listed).toContainEqual(expect.objectContaining({ name: "testing", type: "directory" }));
    const found = (await client.find.files({ directory: here, query: "testing", type: "directory", limit: 5 })).data;
    expect(found).toEqual(["testing"]);
    const path = (await client.path.get({ directory: here })).data;
    expect(path.directory).toBe(here);
  });
});
