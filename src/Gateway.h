#pragma once

// The service's process frame: loads config.json, builds the components,
// serves /check until the listening ends (or a stop signal arrives), then tears
// everything down in order. Runs on the calling (main) thread.
class Gateway {
 public:
  // Runs the service in the working directory; returns the exit status (0 after
  // an orderly teardown). Exceptions from start-up or teardown propagate.
  static int run();
};
