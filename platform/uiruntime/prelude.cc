/*
 * Holds the script prelude as one raw-string expression: a function that takes the host's native
 * object and returns the internal object the host keeps. The host evaluates it once, calls it with
 * the native object, and afterwards drives the script side only through the returned object: it
 * passes NativeModules to registerModules, fires timers by id, delivers events by module and event
 * name, and starts applications. NativeEventEmitter accepts only module objects that
 * registerModules has already recorded, so it rejects any module passed to it before that call.
 * Everything else the prelude installs, such as console, timers, AppRegistry and nativeRequire,
 * works as soon as the function returns.
 */
#include "platform/uiruntime/prelude.h"

namespace quorvi::uiruntime::detail {

// Inside, console.log, info and debug map to level 0, warn to 1 and error to 2. format tries JSON,
// then String, then Object.prototype.toString. setTimeout sends 0 for a delay that is negative,
// NaN or infinite, and keeps the closure under the native id. clearTimeout reaches native code
// only for an id still pending. fireTimer removes the entry before calling it, so a repeated fire
// does nothing. Each addListener raises the native count once, and its remove() lowers it at most
// once. emit walks a copy, so listeners added or removed during dispatch do not change that round.
const std::string_view kPreludeSource = R"JS((function (native) {
  'use strict';
  const g = globalThis;

  // ---- console: arguments joined by spaces; objects as JSON where possible.
  function format(value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return String(value) + (value.stack ? '\n' + value.stack.replace(/\n$/, '') : '');
    if (typeof value === 'object' && value !== null) {
      try {
        const text = JSON.stringify(value);
        if (text !== undefined) return text;
      } catch (e) {
        // cyclic or not serialisable: fall through
      }
    }
    try {
      return String(value);
    } catch (e) {
      return Object.prototype.toString.call(value);
    }
  }
  function writer(level) {
    return function (...args) { native.log(level, args.map(format).join(' ')); };
  }
  g.console = {log: writer(0), info: writer(0), debug: writer(0), warn: writer(1), error: writer(2)};

  // ---- timers
  const timers = new Map();
  g.setTimeout = function setTimeout(fn, delay, ...args) {
    if (typeof fn !== 'function') throw new TypeError('setTimeout: the first argument must be a function');
    const ms = Number(delay);
    const id = native.setTimer(Number.isFinite(ms) && ms > 0 ? ms : 0);
    timers.set(id, () => fn(...args));
    return id;
  };
  g.clearTimeout = function clearTimeout(id) {
    if (timers.delete(id)) native.clearTimer(id);
  };

  // ---- components
  const components = new Map();
  function runApplication(name, parameters) {
    const provider = components.get(name);
    if (provider === undefined) {
      throw new Error('Application "' + name + '" has not been registered.');
    }
    const component = provider();
    if (typeof component !== 'function') {
      throw new TypeError('The provider of "' + name + '" did not return a component function');
    }
    return component(parameters);
  }
  g.AppRegistry = {
    registerComponent(name, provider) {
      if (typeof provider !== 'function') throw new TypeError('AppRegistry.registerComponent: the provider must be a function');
      components.set(String(name), provider);
      return String(name);
    },
    getAppKeys() { return Array.from(components.keys()); },
    runApplication(name, parameters) { return runApplication(String(name), parameters); },
  };

  // ---- events
  const moduleNames = new WeakMap();
  const listeners = new Map();  // module + '\u0000' + event -> array of functions
  const keyOf = (module, event) => module + '\u0000' + event;
  class NativeEventEmitter {
    constructor(module) {
      const name = module !== null && typeof module === 'object' ? moduleNames.get(module) : undefined;
      if (name === undefined) throw new Error('NativeEventEmitter: the argument is not a native module');
      this._module = name;
    }
    addListener(eventName, listener) {
      if (typeof listener !== 'function') throw new TypeError('addListener: the listener must be a function');
      const event = String(eventName);
      const key = keyOf(this._module, event);
      const list = listeners.get(key) || [];
      const entry = {listener};
      list.push(entry);
      listeners.set(key, list);
      native.addListener(this._module, event);
      const module = this._module;
      let removed = false;
      return {
        remove() {
          if (removed) return;
          removed = true;
          const current = listeners.get(key) || [];
          const index = current.indexOf(entry);
          if (index >= 0) current.splice(index, 1);
          native.removeListener(module, event);
        },
      };
    }
    listenerCount(eventName) {
      return (listeners.get(keyOf(this._module, String(eventName))) || []).length;
    }
    removeAllListeners(eventName) {
      const key = keyOf(this._module, String(eventName));
      const list = listeners.get(key) || [];
      listeners.delete(key);
      for (let i = 0; i < list.length; ++i) native.removeListener(this._module, String(eventName));
    }
  }
  g.NativeEventEmitter = NativeEventEmitter;

  // ---- indexed bundles
  g.nativeRequire = function nativeRequire(id) { return native.require(id); };

  return {
    registerModules(modules) {
      for (const name of Object.keys(modules)) moduleNames.set(modules[name], name);
    },
    fireTimer(id) {
      const fn = timers.get(id);
      if (fn === undefined) return;
      timers.delete(id);
      fn();
    },
    emit(module, event, body) {
      const list = listeners.get(keyOf(module, event));
      if (!list) return;
      for (const entry of list.slice()) entry.listener(body);
    },
    runApplication,
  };
}))JS";

}  // namespace quorvi::uiruntime::detail
