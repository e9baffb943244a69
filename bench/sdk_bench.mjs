// The sidecar client against a bare fetch, and the host's native fetch
// against the webview's, in the real window of one run, against the
// stand-in sidecar: 1,000 small requests (`path.get`), 1 MiB answers
// (`file.read`, 16 transfers timed together: one takes some 20 ms, on a
// page clock of 1 ms steps) and an event stream of many small events
// (200,000 by default) read by the client's event stream through the host's
// fetch, against the floor of that read: the same fetch, the frames cut and
// each event parsed once. Goals: client / bare fetch <= 1.1x; platform.fetch
// / webview fetch <= 1.2x for the 1 MiB answer; the client's stream <= 1.2x
// its floor; the host's main thread at most 10 % busy while the stream is
// read through it.
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" node bench/sdk_bench.mjs [rounds] [events]
//
// HALVI_BUILD_DIR picks the build (default build/); HALVI_SDK_STAGES (a
// comma-separated list of stage names) runs those alone. Each round runs every
// path and its floor, in turn first; a row's ratio is the median of its
// rounds' own ratios, and a floor slower than its path by more than 5 % is
// reported as broken instead of a ratio. The small requests are
// also split into the client's own work (building 1,000 requests, reading
// 1,000 answers it was handed, against building the same URL and headers and
// reading the same answers by hand) so the rest of its time is the fetch itself.
// On a loaded machine one stage's time swings by half between rounds, more
// than the gap to measure: the interleaved rows (clientMixed, manualMixed)
// send a path and its floor in alternating blocks of 10 calls within one
// stage, so that drift weighs on both, and give the median of the rounds'
// ratios with their range.
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, makeHome } from "../tools/e2e/harness.mjs";
import { FLOOR_SLACK, SELF_CHECK, median } from "./floor_check.mjs";
import { benchStandin, pageBundle } from "./page_kit.mjs";

const ROUNDS = Number(process.argv[2] ?? 5);
const EVENTS = Number(process.argv[3] ?? 200000);
const bundle = pageBundle(new URL("./sdk_page.ts", import.meta.url).pathname, "HalviSdkBench");

const dir = mkdtempSync(join(tmpdir(), "halvi-sdk-bench-"));
writeFileSync(join(dir, "big.txt"), "x".repeat(1 << 20));
const standin = await benchStandin(dir);

// One measurement in the page, timed there: the whole stage's milliseconds.
const STAGE_SCRIPT = `
const done = arguments[arguments.length - 1];
const [stage, url, directory, events] = arguments;
const BIG = 16;
(async () => {
  const { createSdkForServer, nativeFetch, OPERATIONS, readEvents } = window.HalviSdkBench;
  const client = createSdkForServer({ server: { url, username: "halvi", password: "bench" }, throwOnError: true });
  const auth = "Basic " + btoa("halvi:bench");
  const small = url + "/path?directory=" + encodeURIComponent(directory);
  const big = url + "/file/content?path=big.txt&directory=" + encodeURIComponent(directory);
  const bare = async (target, fetchFn = fetch) => (await fetchFn(target, { headers: { Authorization: auth } })).json();
  // The burst, asked for once the stream is connected; its answer awaited at the end.
  const burst = (session) =>
    fetch(url + "/standin/burst", {
      method: "POST",
      headers: { Authorization: auth, "Content-Type": "application/json" },
      body: JSON.stringify({ sessionID: session.id, count: events }),
    }).then((r) => { if (!r.ok) throw new Error("burst: " + r.status); return r.json(); });
  // Each event's payload, until the burst's deltas have all arrived: true when they have.
  const counter = (session) => {
    let seen = 0, sent;
    return {
      take(event) {
        const payload = event.payload ?? event;
        if (!sent) {
          if (payload.type === "server.connected") sent = burst(session);
          return false;
        }
        return payload.type === "message.part.delta" && ++seen >= events;
      },
      done: () => sent,
    };
  };
  // The client's event stream through the host's fetch, as the page reads it.
  const clientStream = async () => {
    const session = (await client.session.create({ directory, title: "bench" })).data;
    const streamClient = createSdkForServer({
      server: { url, username: "halvi", password: "bench" },
      loopback: true,
      fetch: nativeFetch,
    });
    const life = new AbortController();
    const count = counter(session);
    const { stream } = await streamClient.global.event(undefined, {
      signal: life.signal,
      sseMaxRetryAttempts: 1,
      onSseError: (e) => { throw e; },
    });
    let whole = false;
    for await (const event of stream) if ((whole = count.take(event))) break;
    life.abort();
    if (!whole) throw new Error("the stream ended before the burst's deltas");
    await count.done();
  };
  // Its floor: the host's fetch, the frames cut, each event parsed once.
  const streamFloor = async () => {
    const session = (await client.session.create({ directory, title: "bench" })).data;
    const count = counter(session);
    const response = await nativeFetch(url + "/global/event", { headers: { Authorization: auth } });
    await readEvents(response, (event) => count.take(event));
    await count.done();
  };
  const answer = JSON.stringify(await bare(small));
  // Two paths in alternating blocks of 10 calls, 1,000 calls each, timed
  // apart: the machine's load drifts over seconds, and then weighs on both alike.
  let split;
  const mixed = async (a, b) => {
    split = [0, 0];
    for (let block = 0; block < 100; block++)
      for (const k of block % 2 ? [1, 0] : [0, 1]) {
        const one = k ? b : a;
        const t0 = performance.now();
        for (let i = 0; i < 10; i++) await one();
        split[k] += performance.now() - t0;
      }
  };
  const manual = async () => (await fetch(small, { headers: { Authorization: auth }, redirect: "manual" })).json();
  const stages = {
    clientSmall: async () => { for (let i = 0; i < 1000; i++) await client.path.get({ directory }); },
    bareSmall: async () => { for (let i = 0; i < 1000; i++) await bare(small); },
    clientMixed: () => mixed(() => client.path.get({ directory }), () => bare(small)),
    manualMixed: () => mixed(manual, () => bare(small)),
    // The bare fetch as the client sends it: a Request object, redirects stopped.
    bareManual: async () => { for (let i = 0; i < 1000; i++) await manual(); },
    bareRequest: async () => {
      for (let i = 0; i < 1000; i++) await (await fetch(new Request(small, { headers: { Authorization: auth } }))).json();
    },
    // The client handed the webview's fetch itself, without its redirect guard.
    clientDirect: async () => {
      const direct = createSdkForServer({
        server: { url, username: "halvi", password: "bench" },
        throwOnError: true,
        loopback: true,
        fetch: (input, init) => fetch(input, init),
      });
      for (let i = 0; i < 1000; i++) await direct.path.get({ directory });
    },
    // The client's own work per request, without the fetch.
    clientBuild: async () => {
      for (let i = 0; i < 1000; i++) client.engine.build(OPERATIONS["path.get"], { directory });
    },
    clientRead: async () => {
      const fake = async () => new Response(answer, { headers: { "Content-Type": "application/json" } });
      for (let i = 0; i < 1000; i++) await client.path.get({ directory }, { fetch: fake });
    },
    // The same answers read by hand, each after building its URL and
    // headers as a bare call must, handed to the same kind of fetch.
    bareRead: async () => {
      const fake = async () => new Response(answer, { headers: { "Content-Type": "application/json" } });
      for (let i = 0; i < 1000; i++)
        await (await fake(url + "/path?directory=" + encodeURIComponent(directory), { headers: { Authorization: auth } })).json();
    },
    clientBig: async () => { for (let i = 0; i < BIG; i++) await client.file.read({ directory, path: "big.txt" }); },
    bareBig: async () => { for (let i = 0; i < BIG; i++) await bare(big); },
    platformBig: async () => { for (let i = 0; i < BIG; i++) await bare(big, nativeFetch); },
    platformStream: clientStream,
    streamFloor,
  };
  const t0 = performance.now();
  await stages[stage]();
  // A stage of 1 MiB answers is timed whole and given per answer.
  const per = stage.endsWith("Big") ? BIG : 1;
  return { ms: (performance.now() - t0) / per, split };
})().then((r) => done(r), (e) => done({ err: String((e && e.stack) || e) }));
`;
// Pairs of path and floor, each pair run in turn order within a round.
const ONLY = process.env.HALVI_SDK_STAGES?.split(",");
const PAIRS = [
  ["clientSmall", "bareSmall"],
  ["clientMixed"],
  ["clientDirect", "bareSmall"],
  ["bareManual", "bareSmall"],
  ["manualMixed"],
  ["bareRequest", "bareSmall"],
  ["clientRead", "bareRead"],
  ["clientBuild"],
  ["clientBig", "bareBig"],
  ["platformBig", "bareBig"],
  ["platformStream", "streamFloor"],
]
  .map((pair) => pair.filter((stage) => !ONLY || ONLY.includes(stage)))
  .filter((pair) => pair.length);

// The host process of this run (its HOME is this run's), and the CPU time
// its main thread has used, in milliseconds.
function hostPid(home) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/comm`, "utf8").trim() !== "halvi-desktop") continue;
      if (readFileSync(`/proc/${name}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return Number(name);
    } catch {}
  }
  throw new Error("the host process was not found");
}
const TICK_MS = 10; // USER_HZ is 100 on Linux
function mainThreadMs(pid) {
  const stat = readFileSync(`/proc/${pid}/task/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS; // utime, stime
}

const home = makeHome();
const { driver, stop } = await launch({ env: home.env });
try {
  // A stage that fails or hangs is reported and left out of later rounds,
  // so the run still ends and prints what it measured.
  await driver.manage().setTimeouts({ script: 600000 });
  await driver.executeScript(bundle);
  const pid = hostPid(home.home);
  process.stderr.write(`host ${pid}\n`);
  const url = standin.url;
  const times = {};
  const busy = {};
  const failed = {};
  const splits = {};
  // Each pair's own times, round by round, for the ratio of each round.
  const paired = {};
  const runStage = async (round, stage, pair) => {
    if (failed[stage]) return;
    const events = round === 0 ? Math.min(EVENTS, 5000) : EVENTS;
    let r;
    const cpu0 = mainThreadMs(pid);
    const wall0 = performance.now();
    try {
      r = await driver.executeAsyncScript(STAGE_SCRIPT, stage, url, dir, events);
    } catch (e) {
      r = { err: e.message };
    }
    const share = (mainThreadMs(pid) - cpu0) / (performance.now() - wall0);
    if (r.err) {
      failed[stage] = `round ${round}: ${r.err.split("\n")[0]}`;
      process.stderr.write(`round ${round} ${stage} failed: ${r.err}\n`);
      return;
    }
    process.stderr.write(
      `round ${round} ${stage} ${r.ms.toFixed(1)} ms  host main thread ${(share * 100).toFixed(1)} %\n`,
    );
    if (round === 0) return;
    (times[stage] ??= []).push(r.ms);
    ((paired[pair] ??= {})[stage] ??= []).push(r.ms);
    if (r.split) (splits[stage] ??= []).push(r.split);
    (busy[stage] ??= []).push(share);
  };
  // One warm-up round, then the measured ones; progress on standard error.
  for (let round = 0; round <= ROUNDS; round++)
    for (const pair of PAIRS)
      for (const stage of round % 2 ? pair : [...pair].reverse()) await runStage(round, stage, pair.join("|"));
  const m = Object.fromEntries(Object.entries(times).map(([k, v]) => [k, median(v)]));
  const range = (k) => `${Math.min(...times[k]).toFixed(1)}-${Math.max(...times[k]).toFixed(1)}`;
  // A ratio path / floor, or the floor reported as broken when it costs more than its path.
  // In the self-check every floor also does its path's work (bench/floor_check.mjs).
  const verdict = (ratio, names, goal, spread = "") =>
    (ratio = SELF_CHECK ? ratio / (ratio + 1) : ratio) < 1 / FLOOR_SLACK
      ? `broken floor: ${names[1]} is ${((1 / ratio - 1) * 100).toFixed(0)} % slower than ${names[0]}${spread}`
      : `ratio ${ratio.toFixed(2)}x${spread} (goal <= ${goal}x)`;
  // The median of the rounds' own ratios: a stage's time drifts by half
  // between rounds on a loaded machine, and a round's two stages run back to back.
  const row = (label, a, b, names, goal) => {
    if (failed[a] || failed[b]) return console.log(`${label}  did not complete: ${failed[a] ?? failed[b]}`);
    if (m[a] === undefined || m[b] === undefined) return;
    const own = paired[`${a}|${b}`];
    const ratios = own[a].map((x, i) => x / own[b][i]);
    const spread = ` [${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}]`;
    const shown = verdict(median(ratios), names, goal, spread);
    console.log(
      `${label}  ${names[0]} ${m[a].toFixed(1)} ms [${range(a)}]  ${names[1]} ${m[b].toFixed(1)} ms [${range(b)}]  ${shown}`,
    );
  };
  // A stage of two paths in alternating blocks: the median of its rounds' ratios.
  const mixedRow = (label, stage, names, goal) => {
    if (failed[stage]) return console.log(`${label}  did not complete: ${failed[stage]}`);
    if (!splits[stage]) return;
    const ratios = splits[stage].map(([a, b]) => a / b);
    const ms = (k) => median(splits[stage].map((s) => s[k])).toFixed(1);
    const spread = ` [${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}]`;
    console.log(
      `${label}  ${names[0]} ${ms(0)} ms  ${names[1]} ${ms(1)} ms  ${verdict(median(ratios), names, goal, spread)}`,
    );
  };
  row("1,000 small requests ", "clientSmall", "bareSmall", ["client", "bare fetch"], 1.1);
  mixedRow("  interleaved        ", "clientMixed", ["client", "bare fetch"], 1.1);
  row("  without the guard  ", "clientDirect", "bareSmall", ["client", "bare fetch"], 1.1);
  row("  stopping redirects ", "bareManual", "bareSmall", ["manual mode", "bare fetch"], 1.1);
  mixedRow("  interleaved        ", "manualMixed", ["manual mode", "bare fetch"], 1.1);
  row("  a Request object   ", "bareRequest", "bareSmall", ["Request", "bare fetch"], 1.1);
  row("  of which reading   ", "clientRead", "bareRead", ["client", "bare URL+json()"], 1.1);
  if (m.clientBuild !== undefined)
    console.log(`  of which building   client ${m.clientBuild.toFixed(1)} ms [${range("clientBuild")}]`);
  row("1 MiB answer, per call", "clientBig", "bareBig", ["client", "bare fetch"], 1.1);
  row("1 MiB answer, per call", "platformBig", "bareBig", ["platform.fetch", "webview fetch"], 1.2);
  row(`${EVENTS} events`.padEnd(21), "platformStream", "streamFloor", ["client stream", "fetch+frames+parse"], 1.2);
  for (const stage of ["platformStream", "streamFloor"])
    if (busy[stage])
      console.log(
        `host main thread busy during the stream via ${stage === "platformStream" ? "the client" : "the floor "}  ` +
          `median ${(median(busy[stage]) * 100).toFixed(1)} %  worst ${(Math.max(...busy[stage]) * 100).toFixed(1)} %` +
          (stage === "platformStream" ? " (goal <= 10 %)" : ""),
      );
  console.log(`(medians of ${ROUNDS} rounds, [fastest-slowest])`);
} finally {
  await stop();
  standin.stop();
  home.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
