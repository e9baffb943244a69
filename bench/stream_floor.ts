// The floor of reading the event stream, shared by the benchmarks that set
// a stream reader against it: the response's bytes decoded, cut into frames
// at blank lines, and each frame's data parsed once. No more: no queue, no
// frames of time, no store.

/** Hands each parsed event to `onEvent` until it answers true, then cancels the body. */
export async function readEvents(response: Response, onEvent: (event: any) => boolean | void): Promise<void> {
  if (!response.body) throw new Error("the stream has no body");
  const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
  let carry = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) throw new Error("the stream ended");
    const text = carry + value;
    let at = 0;
    for (let end = text.indexOf("\n\n"); end >= 0; at = end + 2, end = text.indexOf("\n\n", at)) {
      let data = "";
      for (let line = at; line < end;) {
        let next = text.indexOf("\n", line);
        if (next < 0 || next > end) next = end;
        if (text.startsWith("data:", line)) data += (data ? "\n" : "") + text.slice(line + 5, next);
        line = next + 1;
      }
      if (data && onEvent(JSON.parse(data))) {
        await reader.cancel();
        return;
      }
    }
    carry = text.slice(at);
  }
}
