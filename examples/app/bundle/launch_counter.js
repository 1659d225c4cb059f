// Module 0 of the example application: counts launches in a key-value store.
// In the plain bundle it comes first; the indexed bundle loads it with
// nativeRequire(0).
globalThis.LaunchCounter = {
  // Adds one to the launch count kept under "launches" and returns the new count.
  next(store) {
    const count = (store.getNumber('launches') ?? 0) + 1;
    store.set('launches', count);
    return count;
  },
};
