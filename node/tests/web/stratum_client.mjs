// A Stratum v1 client for the browser suites, written for the tests: a plain
// socket speaking the pool's line protocol (one JSON object per line), with
// nothing of the node's code. Every wait is bounded at a minute.
import { connect } from "node:net";
import { createInterface } from "node:readline";
import { BOUND_MS } from "./harness.mjs";

export class StratumClient {
  static async connect(port, host = "127.0.0.1") {
    const client = new StratumClient();
    await new Promise((connected, failed) => {
      client.socket = connect({ port, host }, connected);
      client.socket.once("error", failed);
    });
    client.socket.on("error", () => {});
    createInterface({ input: client.socket }).on("line", (line) => client.receive(line));
    return client;
  }

  constructor() {
    this.nextId = 1;
    this.waiting = new Map();
    this.notifications = [];
  }

  receive(line) {
    const message = JSON.parse(line);
    const reply = this.waiting.get(message.id);
    if (message.id !== null && message.id !== undefined && reply) {
      this.waiting.delete(message.id);
      reply(message);
    } else {
      this.notifications.push(message);
    }
  }

  // Sends one request and resolves with the pool's reply to it.
  request(method, params) {
    const id = this.nextId++;
    const answered = new Promise((done, failed) => {
      const timer = setTimeout(() => failed(new Error("no reply to " + method + " within a minute")), BOUND_MS);
      this.waiting.set(id, (message) => {
        clearTimeout(timer);
        done(message);
      });
    });
    this.socket.write(JSON.stringify({ id, method, params }) + "\n");
    return answered;
  }

  // Subscribes with `agent` as the user agent and authorizes `user`
  // ("ADDRESS[.worker]"); throws unless both succeed.
  async login(agent, user) {
    const subscribed = await this.request("mining.subscribe", [agent]);
    if (subscribed.error !== null) throw new Error("subscribe refused: " + JSON.stringify(subscribed));
    const authorized = await this.request("mining.authorize", [user, "x"]);
    if (authorized.error !== null || authorized.result !== true) {
      throw new Error("authorize refused: " + JSON.stringify(authorized));
    }
  }

  close() {
    this.socket.destroy();
  }
}
