// Error types of the page.

// A request or reply name, or a code, that the API tables do not hold.
export class UnknownMessageTypeError extends Error {
  constructor(what) {
    super('No such command / message type: ' + what);
    this.name = 'UnknownMessageTypeError';
  }
}

// The API object was built with a missing socket path.
export class SocketPathError extends Error {
  constructor(listenPath, sendPath) {
    super(`WebSocketAPI needs two socket paths, got listen path "${listenPath}" and send path "${sendPath}"`);
    this.name = 'SocketPathError';
  }
}

// A frame from the pad that cannot be read.
export class FrameError extends Error {
  constructor(reason, text) {
    super(`${reason}: ${String(text).slice(0, 200)}`);
    this.name = 'FrameError';
  }
}
