// Packs the libraries preloaded into every flow script instance into self-contained script files that the embedded
// ECMAScript engine (ES5.1 with a few later additions) can run at the top level of a non-strict script, each defining
// one global. Modules are lowered to ES5 with Babel and linked by a small CommonJS loader of their own; Node's
// built-in modules that a library only probes for inside try/catch are left out.
//
//   node pack.js <output folder>
//
// Writes <output folder>/packages/<name>.js and <output folder>/packages.cpp, the source that embeds the files in
// the binary (it names each file's content digest so that a compiler cache never hands out a stale object).
'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { builtinModules } = require('module');
const babel = require('@babel/core');

const here = __dirname;
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));

// The order is the order in which every instance runs them.
const kPackages = [
  { file: 'polyfill.js', entry: path.join(here, 'polyfill.js'), global: null },
  { file: 'bcd.js', entry: path.join(here, 'bcd.js'), global: 'bcd' },
  { file: 'buffer.js', entry: 'buffer/', global: 'Buffer' },
  { file: 'lodash.js', entry: 'lodash', global: 'lodash' },
  { file: 'crypto-js.js', entry: 'crypto-js', global: 'cryptoJs' },
  { file: 'moment.js', entry: 'moment', global: 'moment' },
  { file: 'xml-js.js', entry: 'xml-js', global: 'xmlJs' },
  { file: 'formulajs.js', entry: '@formulajs/formulajs', global: 'formulajsformulajs' },
  { file: 'iconv-lite.js', entry: 'iconv-lite', global: 'iconvLite' },
];

// Built-in modules that have a package of the same name in node_modules are taken from there.
const kBuiltinPackages = new Set(['buffer', 'string_decoder']);
// core-js is written for old engines already; running Babel over it would only inject it into itself.
const kNoTransform = [path.sep + 'core-js' + path.sep];

const babelOptions = {
  babelrc: false,
  configFile: false,
  sourceType: 'unambiguous',
  compact: false,
  comments: false,
  presets: [[require.resolve('@babel/preset-env'), { targets: { ie: '9' }, modules: 'commonjs', loose: true }]],
};

function resolveFrom(name, dir) {
  let request = name;
  if (builtinModules.includes(name.replace(/^node:/, ''))) {
    const bare = name.replace(/^node:/, '');
    if (!kBuiltinPackages.has(bare)) return null;
    request = bare + '/';
  }
  try {
    return require.resolve(request, { paths: [dir] });
  } catch (e) {
    return null;
  }
}

const requirePattern = /\brequire\s*\(\s*(['"])([^'"\n]+)\1\s*\)/g;

function loadModule(file) {
  const text = fs.readFileSync(file, 'utf8');
  if (file.endsWith('.json')) return 'module.exports = ' + text.trim() + ';';
  if (kNoTransform.some((p) => file.includes(p))) return text;
  const result = babel.transformSync(text, Object.assign({ filename: file }, babelOptions));
  return result.code;
}

function pack(pkg) {
  const entry = path.isAbsolute(pkg.entry) ? pkg.entry : resolveFrom(pkg.entry, here);
  if (!entry) throw new Error('cannot resolve ' + pkg.entry + ' (did scripts/deps.sh run npm ci?)');
  const ids = new Map();
  const modules = [];
  const queue = [entry];
  ids.set(entry, 0);
  while (queue.length) {
    const file = queue.shift();
    const code = loadModule(file);
    const deps = {};
    let m;
    requirePattern.lastIndex = 0;
    while ((m = requirePattern.exec(code)) !== null) {
      const name = m[2];
      if (name in deps) continue;
      const target = resolveFrom(name, path.dirname(file));
      if (!target) continue;  // probed for inside try/catch (stream, crypto, ...): require throws at run time
      if (!ids.has(target)) {
        ids.set(target, ids.size);
        queue.push(target);
      }
      deps[name] = ids.get(target);
    }
    modules[ids.get(file)] = { file, code, deps };
  }
  const parts = [];
  parts.push('/* packed for the flow script engine: ' + pkg.file + ' */');
  parts.push((pkg.global ? 'var ' + pkg.global + ' = ' : '') + '(function (__global) {');
  parts.push('var __defs = [');
  modules.forEach((mod, i) => {
    parts.push((i ? ',' : '') + 'function (module, exports, require, global) {\n' + mod.code + '\n}');
  });
  parts.push('];');
  parts.push('var __deps = ' + JSON.stringify(modules.map((m) => m.deps)) + ';');
  parts.push(`var __cache = [];
function __load(id) {
  var cached = __cache[id];
  if (cached) return cached.exports;
  var module = { exports: {} };
  __cache[id] = module;
  var deps = __deps[id];
  __defs[id].call(module.exports, module, module.exports, function (name) {
    if (!Object.prototype.hasOwnProperty.call(deps, name)) throw new Error("Cannot find module '" + name + "'");
    return __load(deps[name]);
  }, __global);
  return module.exports;
}
return __load(0);
})(this);`);
  return parts.join('\n') + '\n';
}

fs.mkdirSync(path.join(out, 'packages'), { recursive: true });
const cpp = [];
cpp.push('// Generated by src/flow/js/pack.js: the packed script libraries, embedded in the binary.');
cpp.push('#include "flow/packages.h"');
cpp.push('');
const table = [];
kPackages.forEach((pkg, i) => {
  const text = pack(pkg);
  const file = path.join(out, 'packages', pkg.file);
  // Only a changed file is rewritten, so that an unchanged bundle keeps its time stamp.
  if (!fs.existsSync(file) || fs.readFileSync(file, 'utf8') !== text) fs.writeFileSync(file, text);
  const digest = crypto.createHash('sha256').update(text).digest('hex');
  const sym = 'core_flow_package_' + i;
  cpp.push('// ' + pkg.file + ' sha256 ' + digest);
  cpp.push('__asm__(".section .rodata\\n.balign 16\\n.global ' + sym + '_begin\\n' + sym + '_begin:\\n.incbin \\"' +
           file.replace(/\\/g, '/') + '\\"\\n.global ' + sym + '_end\\n' + sym + '_end:\\n.byte 0\\n.previous\\n");');
  cpp.push('extern "C" const char ' + sym + '_begin[];');
  cpp.push('extern "C" const char ' + sym + '_end[];');
  table.push('    {"packages/' + pkg.file + '", std::string_view(' + sym + '_begin, static_cast<size_t>(' + sym + '_end - ' +
             sym + '_begin))},');
});
cpp.push('');
cpp.push('namespace core::flow {');
cpp.push('');
cpp.push('const std::vector<PackageFile>& PackageFiles() {');
cpp.push('  static const std::vector<PackageFile> files = {');
cpp.push(...table);
cpp.push('  };');
cpp.push('  return files;');
cpp.push('}');
cpp.push('');
cpp.push('}  // namespace core::flow');
const cppText = cpp.join('\n') + '\n';
const cppFile = path.join(out, 'packages.cpp');
if (!fs.existsSync(cppFile) || fs.readFileSync(cppFile, 'utf8') !== cppText) fs.writeFileSync(cppFile, cppText);
