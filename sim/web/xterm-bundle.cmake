# Joins the terminal library's CommonJS modules (Debian's node-xterm, under
# /usr/share/nodejs/xterm/lib) into one script a browser loads: each module
# becomes a function of (require, module, exports) keyed by its path, and a
# small loader resolves their relative requires. The library's public
# Terminal class ends up as window.Terminal, as its own browser build gives it.
# (Debian's libjs-xterm 3.8.1 ships in place of that build a stub that
# requires the modules, which a browser cannot load.)
#
#   cmake -DXTERM_LIB=/usr/share/nodejs/xterm/lib -DOUTPUT=xterm.js -P xterm-bundle.cmake

cmake_minimum_required(VERSION 3.20)

if(NOT XTERM_LIB OR NOT OUTPUT)
    message(FATAL_ERROR "xterm-bundle: give -DXTERM_LIB=DIR and -DOUTPUT=FILE")
endif()
if(NOT EXISTS ${XTERM_LIB}/public/Terminal.js)
    message(FATAL_ERROR "xterm-bundle: no public/Terminal.js under ${XTERM_LIB} (scripts/install-deps installs node-xterm)")
endif()

file(GLOB_RECURSE modules RELATIVE ${XTERM_LIB} ${XTERM_LIB}/*.js)
list(FILTER modules EXCLUDE REGEX "\\.test\\.js$")
# The add-ons are loaded on their own by the pages that want them; this one
# uses none.
list(FILTER modules EXCLUDE REGEX "^addons/")
list(SORT modules)

set(bundle "/* xterm.js from Debian's node-xterm, its modules joined for the browser by sim/web/xterm-bundle.cmake. */\n")
string(APPEND bundle "(function () {\n'use strict';\nvar modules = {};\n")
foreach(module ${modules})
    string(REGEX REPLACE "\\.js$" "" name ${module})
    file(READ ${XTERM_LIB}/${module} source)
    # A browser would fetch the source maps, which are not served.
    string(REGEX REPLACE "//# sourceMappingURL=[^\n]*" "" source "${source}")
    string(APPEND bundle "modules['${name}'] = function (require, module, exports) {\n${source}\n};\n")
endforeach()
string(APPEND bundle [[
var loaded = {};
function resolve(from, path) {
    var parts = from.split('/');
    parts.pop();
    path.split('/').forEach(function (part) {
        if (part === '..') parts.pop();
        else if (part !== '.') parts.push(part);
    });
    return parts.join('/');
}
function load(name) {
    if (loaded[name]) return loaded[name].exports;
    if (!modules[name]) throw new Error('xterm bundle: no module ' + name);
    var module = { exports: {} };
    loaded[name] = module;
    modules[name](function (path) { return load(resolve(name, path)); }, module, module.exports);
    return module.exports;
}
window.Terminal = load('public/Terminal').Terminal;
})();
]])
file(WRITE ${OUTPUT} "${bundle}")
