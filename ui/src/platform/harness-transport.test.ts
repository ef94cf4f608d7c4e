import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { createHarnessTransport, type EventStream } from "./harness-transport";
import { CommandError } from "./transport";

// A loopback server that answers like `kestrune-harness serve`.
let server: Server;
let baseUrl: string;
const received: { url: string; body: string; type: string | undefined }[] = [];

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((resolve) => {
    let body = "";
    req.on("data", (chunk: Buffer) => (body += chunk.toString()));
    req.on("end", () => resolve(body));
  });
}

beforeAll(async () => {
  server = createServer((req, res) => {
    void readBody(req).then((body) => {
      received.push({ url: req.url ?? "", body, type: req.headers["content-type"] });
      res.setHeader("Content-Type", "application/json");
      if (req.url === "/invoke/list_links") return res.end(JSON.stringify({ ok: [] }));
      if (req.url === "/invoke/broken") {
        res.statusCode = 500;
        return res.end("<html>oops</html>");
      }
      if (req.url === "/invoke/odd") return res.end(JSON.stringify({ something: 1 }));
      const name = decodeURIComponent((req.url ?? "").replace("/invoke/", ""));
      res.end(JSON.stringify({ err: `Command ${name} not found` }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

describe("harness transport: commands", () => {
  it("posts the arguments as JSON and reads {ok}", async () => {
    const transport = createHarnessTransport({ baseUrl });
    await expect(transport.invoke("list_links", { extra: "kept" })).resolves.toEqual([]);
    expect(received.at(-1)).toEqual({
      url: "/invoke/list_links",
      body: '{"extra":"kept"}',
      type: "application/json",
    });
  });

  it("reads {err} as the failure text, unchanged", async () => {
    const transport = createHarnessTransport({ baseUrl });
    const failure = await transport.invoke("list links ", {}).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as Error).message).toBe("Command list links  not found");
  });

  it.each([
    ["an answer that is not JSON", "broken", "harness answered HTTP 500 without JSON"],
    ["JSON of another shape", "odd", "harness answered HTTP 200 with an unknown shape"],
  ])("fails clearly on %s", async (_case, name, text) => {
    const transport = createHarnessTransport({ baseUrl });
    await expect(transport.invoke(name, {})).rejects.toThrow(text);
  });

  it("fails clearly when nothing listens", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const transport = createHarnessTransport({ baseUrl: `http://127.0.0.1:${port}` });
    await expect(transport.invoke("list_links", {})).rejects.toThrow(/^harness unreachable: /);
  });
});

describe("harness transport: plugin calls", () => {
  it("keeps the token in memory only and never sends it", async () => {
    const before = received.length;
    const transport = createHarnessTransport({ baseUrl });
    await expect(transport.invoke("plugin:keyring|get", {})).resolves.toBeNull();
    await transport.invoke("plugin:keyring|set", { token: "secret-token" });
    await expect(transport.invoke("plugin:keyring|get", {})).resolves.toBe("secret-token");
    await transport.invoke("plugin:keyring|delete", {});
    await expect(transport.invoke("plugin:keyring|get", {})).resolves.toBeNull();
    await expect(transport.invoke("plugin:keyring|set", { token: 7 })).rejects.toThrow(
      "credential store: the token must be a text",
    );
    expect(received.length).toBe(before);
  });

  it("answers an open dialog as cancelled and refuses the rest clearly", async () => {
    const transport = createHarnessTransport({ baseUrl });
    await expect(
      transport.invoke("plugin:dialog|open", { directory: true, multiple: false }),
    ).resolves.toBeNull();
    await expect(
      transport.invoke("plugin:opener|open_url", { url: "https://example.invalid" }),
    ).rejects.toThrow("plugin:opener|open_url is not available outside the app window");
  });
});

/** An event stream the test drives by hand. */
class FakeStream implements EventStream {
  onopen: EventStream["onopen"] = null;
  onmessage: EventStream["onmessage"] = null;
  onerror: EventStream["onerror"] = null;
  closed = false;
  constructor(readonly url: string) {}
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.call(this, new Event("open"));
  }
  fail() {
    this.onerror?.call(this, new Event("error"));
  }
  send(data: string) {
    this.onmessage?.call(this, new MessageEvent("message", { data }));
  }
}

describe("harness transport: events", () => {
  function withStreams() {
    const streams: FakeStream[] = [];
    const transport = createHarnessTransport({
      baseUrl: "http://127.0.0.1:9",
      openEventStream: (url) => {
        const stream = new FakeStream(url);
        streams.push(stream);
        return stream;
      },
    });
    return { transport, streams };
  }

  it("connects to /events once the stream is open and hands on each message", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { transport, streams } = withStreams();
    const seen: [string, unknown][] = [];
    const connected = transport.connectEvents((name, payload) => seen.push([name, payload]));
    const stream = streams[0]!;
    expect(stream.url).toBe("http://127.0.0.1:9/events");
    stream.open();
    await connected;
    stream.send(JSON.stringify({ event: "watcher://file-ready", payload: { rel_path: "a.jpg" } }));
    stream.send("not json");
    stream.send(JSON.stringify({ payload: "no name" }));
    stream.fail(); // a drop after opening: EventSource reconnects by itself
    stream.send(JSON.stringify({ event: "later", payload: null }));
    expect(seen).toEqual([
      ["watcher://file-ready", { rel_path: "a.jpg" }],
      ["later", null],
    ]);
    expect(stream.closed).toBe(false);
    expect(errors).toHaveBeenCalledTimes(1);
    errors.mockRestore();
  });

  it("gives up and says so when the stream never opens", async () => {
    const { transport, streams } = withStreams();
    const connected = transport.connectEvents(() => {});
    streams[0]!.fail();
    await expect(connected).rejects.toThrow("harness event stream unavailable");
    expect(streams[0]!.closed).toBe(true);
  });
});
