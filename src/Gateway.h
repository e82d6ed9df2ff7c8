#pragma once

// The service's process frame: loads config.json, raises the descriptor limit,
// builds the components, serves /check until the listening ends (or a stop
// signal arrives), then tears everything down in order. Runs on the calling
// (main) thread.
class Gateway {
 public:
  // Runs the service in the working directory; returns the exit status after
  // the teardown: 0 after a stop signal, 1 when it could not listen (one
  // "[Error] Cannot listen on ..." line). Exceptions from start-up or teardown
  // propagate; the firewall synchroniser is stopped on the way.
  static int run();
};
