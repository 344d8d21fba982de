// A user-command library without the factory: the engine must refuse it.
extern "C" __attribute__((visibility("default"))) int UserCommandVersion() { return 1; }
