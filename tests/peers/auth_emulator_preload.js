// Loaded into the Auth emulator's node before firebase-tools (node --require). At start the
// emulator compiles a validator for every request and answer of its whole REST API, some
// three quarters of its start-up time, though a run calls a handful of them. exegesis, which it serves the API with, can compile each validator when
// it is first used instead (its lazyCompileValidationSchemas option); the emulator does
// not ask for that, so this asks for it. Every request and answer is still validated.
"use strict";
const path = require("path");
const options = require(require.resolve("exegesis/lib/options", { paths: [path.dirname(process.argv[1])] }));
const compileOptions = options.compileOptions;
options.compileOptions = (given = {}) => compileOptions({ lazyCompileValidationSchemas: true, ...given });
