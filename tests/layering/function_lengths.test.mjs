// The brace reading of function_lengths.mjs on the shapes of C++ that could mislead
// it: each case is a file and the functions it must report over a limit of 3 lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { longFunctions } from './function_lengths.mjs';

const cases = [
  {
    name: 'a free function, a member defined outside its class and one inside it',
    text: `namespace a {\nint f() {\n  return 1;\n  // }\n}\nint S::g() const {\n  int x = 0;\n  return x;\n}\n` +
          `struct T {\n  void h() {\n    one();\n    two();\n  }\n};\n}\n`,
    found: [['f', 2, 4], ['S::g', 6, 4], ['h', 11, 4]],
  },
  {
    name: 'braces in strings, characters, raw strings and comments are not counted',
    text: `void f() {\n  auto a = "{{";\n  char b = '}';\n  auto c = R"x(}})x";\n  /* } */\n}\nvoid g() { }\n`,
    found: [['f', 1, 6]],
  },
  {
    name: 'an operator, an initialiser list with braces and a trailing return type',
    text: `X& X::operator=(X&& o) noexcept {\n  a();\n  b();\n  return *this;\n}\n` +
          `X::X(int v) : a_{v}, b_(v) {\n  c();\n  d();\n}\nauto f() -> int {\n  e();\n  return 1;\n}\n`,
    found: [['X::operator_', 1, 5], ['X::X', 6, 4], ['f', 10, 4]],
  },
  {
    name: 'lambdas and local classes count toward the function holding them',
    text: `void f() {\n  auto l = [] {\n    return 1;\n  };\n  struct L { int m() { return 2; } };\n}\n`,
    found: [['f', 1, 6]],
  },
  {
    name: 'tables and initialisers at namespace level are no functions',
    text: `const int kTable[] = {\n  1,\n  2,\n  3,\n};\nstd::vector<int> v{\n  1,\n  2,\n};\nvoid f() { }\n`,
    found: [],
  },
];

for (const c of cases) {
  test(c.name, () => {
    const found = longFunctions(c.text, 3).map((f) => [f.name, f.line, f.length]);
    assert.deepEqual(found, c.found);
  });
}
