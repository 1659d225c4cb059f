// The quorvi example application. It shows what a bundle finds on the host
// (docs/bundle-api.md): the environment constants, both attribution events, a
// key-value store that counts launches, a note in the string storage, the initial
// link and every deep link. Each fact is one console.log line.

const layout = typeof globalThis.LaunchCounter === 'undefined' ? 'indexed' : 'plain';
if (layout === 'indexed') nativeRequire(0);
console.log('bundle layout ' + layout);

function printEnvironment() {
  const env = NativeModules.BuildEnv;
  console.log('env MODE=' + env.MODE);
  console.log('env AIRBRIDGE_APP_NAME=' + env.AIRBRIDGE_APP_NAME);
  // The token identifies the app at the attribution service: show its form only.
  const token = env.AIRBRIDGE_APP_TOKEN;
  console.log('env AIRBRIDGE_APP_TOKEN=' +
              (/^[0-9a-f]{32}$/.test(token) ? '<32 hex digits>' : '<not 32 hex digits>'));
}

// Subscribe first, then listen: a result or link held back since launch arrives
// right away, later ones as they come.
function listenForAttribution() {
  const attribution = new NativeEventEmitter(NativeModules.AttributionEvents);
  attribution.addListener('airbridge.attribution', (result) => {
    console.log('attribution ' + JSON.stringify(result));
  });
  NativeModules.AttributionEvents.listen();

  const deeplinks = new NativeEventEmitter(NativeModules.DeeplinkEvents);
  deeplinks.addListener('airbridge.deeplink', (url) => {
    console.log('deeplink ' + url);
  });
  NativeModules.DeeplinkEvents.listen();
}

function countLaunch() {
  if (!NativeModules.KV) {
    console.log('launch count unavailable: this host has no KV module');
    return null;
  }
  NativeModules.KV.install();
  const store = kvCreateNewInstance({id: 'quorvi.example'});
  const count = LaunchCounter.next(store);
  console.log('launch count ' + count);
  return count;
}

function keepNote(count) {
  const storage = NativeModules.StringStorage;
  storage.multiGet(['note'], (errors, rows) => {
    const previous = rows && rows.length > 0 ? rows[0][1] : null;
    console.log('note before ' + (previous === null ? '(none)' : previous));
    const note = 'launch ' + count + ' from the ' + layout + ' bundle';
    storage.multiSet([['note', note]], (setErrors) => {
      console.log(setErrors && setErrors.length > 0 ? 'note not kept ' + JSON.stringify(setErrors)
                                                    : 'note kept');
    });
  });
}

function printInitialLink() {
  NativeModules.Linking.getInitialURL().then((url) => {
    console.log('initial link ' + url);
  });
}

function App({rootTag, initialProps}) {
  console.log('run quorvi rootTag=' + rootTag + ' initialProps=' + JSON.stringify(initialProps));
  printEnvironment();
  listenForAttribution();
  keepNote(countLaunch());
  printInitialLink();
}

AppRegistry.registerComponent('quorvi', () => App);
console.log('registered quorvi');
