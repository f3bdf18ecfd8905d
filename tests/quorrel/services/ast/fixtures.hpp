// Per-language source fixtures for the symbol extraction tests, with their expected symbols.
#pragma once

// One small source file per language, with the symbols each must give.

#include <cstdint>
#include <string>
#include <vector>

#include "quorrel/services/ast/semantic_anchor.hpp"

namespace ast_fixtures {

using quorrel::services::ast::semantic_anchor::SourceLanguage;
using quorrel::services::ast::semantic_anchor::SymbolKind;

// Supplies one short source text per language together with the symbols that extraction must give
// for it. Each Fixture pairs a text with its Expected entries, and fixtures() hands out the whole
// table by reference. The extraction tests compare every entry, the tree walk tests use just the
// language and text, and the anchor tests look up symbols by line number in the same texts. Adding
// or removing a line in a text therefore shifts the numbers here and in the anchor tests.
struct Expected {
  // The kind of a nested function differs by language: g inside the Python method A::f is a
  // Method, while local in TypeScript and Local in C# are Functions. A Rust trait function with a
  // body is a Function as well.
  SymbolKind kind;
  std::string name;
  // Only the nearest container is put in front, so the method in Outer.Inner is Inner::m, while
  // the class itself is Outer::Inner. Enclosing functions add nothing: g inside A::f is A::g.
  std::string fully_qualified_name;
  std::uint32_t start_line;
  // The last line is included, so a one-line declaration has equal start and end. The range of
  // mana, 5 to 9, takes in its accessors.
  std::uint32_t end_line;
  // Just the first line of the declaration: free, whose parameters run on to a second line, has
  // "def free(a,". A variable holding an arrow function gives its whole statement, as twice does
  // with "const n = 1, twice = ...".
  std::string signature;
};

struct Fixture {
  // The extension has to lead to the language below, which the extraction test checks through
  // path_extension and from_extension.
  const char* file_name;
  SourceLanguage language;
  std::string source;
  // Listed in source order, because the comparison goes index by index. Declarations without an
  // entry are expectations too, since the sizes must match.
  std::vector<Expected> symbols;
};

// The table is built on the first call and lives until the program ends, so references to it or
// into its strings stay valid. As the function is inline, the files that include it share a single
// table.
inline const std::vector<Fixture>& fixtures() {
  // Several texts hold declarations that must give no symbol: the Rust struct, module and trait,
  // the TypeScript class and interface, the JavaScript handler bound to a function expression, the
  // C# enum and the plain GDScript variable speed. In TypeScript, "let a, b = () => 1" gives
  // nothing either, while twice, second in its const statement, is found.
  static const std::vector<Fixture> all = {
      {"wrapper.rs", SourceLanguage::Rust,
       R"(use std::fmt;

pub struct Wrapper<T>(T);

impl<T: fmt::Display> fmt::Display for Wrapper<T> {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        write!(f, "{}", self.0)
    }
}

mod inner {
    pub fn helper() -> u32 {
        1
    }
}

trait Greet {
    fn greet(&self) -> String {
        String::new()
    }
}

fn main() {
    fn nested() {}
}
)",
       {
           {SymbolKind::Impl, "Wrapper<T>", "Wrapper<T>", 5, 9,
            "impl<T: fmt::Display> fmt::Display for Wrapper<T> {"},
           {SymbolKind::Method, "fmt", "Wrapper<T>::fmt", 6, 8,
            "fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {"},
           {SymbolKind::Function, "helper", "helper", 12, 14, "pub fn helper() -> u32 {"},
           {SymbolKind::Function, "greet", "greet", 18, 20, "fn greet(&self) -> String {"},
           {SymbolKind::Function, "main", "main", 23, 25, "fn main() {"},
           {SymbolKind::Function, "nested", "nested", 24, 24, "fn nested() {}"},
       }},
      {"shapes.ts", SourceLanguage::TypeScript,
       R"(export function greet(name: string): string {
  return `hi ${name}`;
}

class C {
  m(x: number): number {
    function local() {}
    return x;
  }
}

const load = async (url: string) => {
  return url;
};

let a, b = () => 1;

const n = 1, twice = (x: number) => x * 2;

interface Shape {
  area(): number;
}
)",
       {
           {SymbolKind::Function, "greet", "greet", 1, 3, "function greet(name: string): string {"},
           {SymbolKind::Method, "m", "C::m", 6, 9, "m(x: number): number {"},
           {SymbolKind::Function, "local", "C::local", 7, 7, "function local() {}"},
           {SymbolKind::Function, "load", "load", 12, 14, "const load = async (url: string) => {"},
           {SymbolKind::Function, "twice", "twice", 18, 18,
            "const n = 1, twice = (x: number) => x * 2;"},
       }},
      {"widget.js", SourceLanguage::JavaScript,
       R"(function top(a, b) {
  return a + b;
}

class Widget {
  constructor(el) {
    this.el = el;
  }
  render() {
    const inner = () => this.el;
    return inner();
  }
}

var handler = function () {};
var onClick = (e) => e.preventDefault();
)",
       {
           {SymbolKind::Function, "top", "top", 1, 3, "function top(a, b) {"},
           {SymbolKind::Method, "constructor", "Widget::constructor", 6, 8, "constructor(el) {"},
           {SymbolKind::Method, "render", "Widget::render", 9, 12, "render() {"},
           {SymbolKind::Function, "inner", "Widget::inner", 10, 10, "const inner = () => this.el;"},
           {SymbolKind::Function, "onClick", "onClick", 16, 16,
            "var onClick = (e) => e.preventDefault();"},
       }},
      {"classes.py", SourceLanguage::Python,
       R"(import functools


class A:
    def f(self):
        def g():
            return 1
        return g()

    @functools.cache
    def h(self, x):
        return x


@functools.cache
def free(a,
         b):
    return a


class Outer:
    class Inner:
        def m(self):
            pass
)",
       {
           {SymbolKind::Class, "A", "A", 4, 12, "class A:"},
           {SymbolKind::Method, "f", "A::f", 5, 8, "def f(self):"},
           {SymbolKind::Method, "g", "A::g", 6, 7, "def g():"},
           {SymbolKind::Method, "h", "A::h", 11, 12, "def h(self, x):"},
           {SymbolKind::Function, "free", "free", 16, 18, "def free(a,"},
           {SymbolKind::Class, "Outer", "Outer", 21, 24, "class Outer:"},
           {SymbolKind::Class, "Inner", "Outer::Inner", 22, 24, "class Inner:"},
           {SymbolKind::Method, "m", "Inner::m", 23, 24, "def m(self):"},
       }},
      {"Shop.cs", SourceLanguage::CSharp,
       R"(namespace Shop
{
    public class C
    {
        public int P { get; set; }

        public C()
        {
        }

        public void M(int x)
        {
            int Local() => x;
        }
    }

    struct S { void N() {} }

    record R(int X);

    interface I { void Run(); }

    enum E { A, B }
}
)",
       {
           {SymbolKind::Class, "C", "C", 3, 15, "public class C"},
           {SymbolKind::Property, "P", "C::P", 5, 5, "public int P { get; set; }"},
           {SymbolKind::Method, "C", "C::C", 7, 9, "public C()"},
           {SymbolKind::Method, "M", "C::M", 11, 14, "public void M(int x)"},
           {SymbolKind::Function, "Local", "C::Local", 13, 13, "int Local() => x;"},
           {SymbolKind::Class, "S", "S", 17, 17, "struct S { void N() {} }"},
           {SymbolKind::Method, "N", "S::N", 17, 17, "void N() {}"},
           {SymbolKind::Class, "R", "R", 19, 19, "record R(int X);"},
           {SymbolKind::Class, "I", "I", 21, 21, "interface I { void Run(); }"},
           {SymbolKind::Method, "Run", "I::Run", 21, 21, "void Run();"},
       }},
      {"player.gd", SourceLanguage::GDScript,
       "extends Node\n"
       "\n"
       "var speed = 10\n"
       "var health = 100 setget set_health, get_health\n"
       "var mana: int:\n"
       "\tget:\n"
       "\t\treturn mana\n"
       "\tset(value):\n"
       "\t\tmana = value\n"
       "\n"
       "func set_health(value):\n"
       "\thealth = value\n"
       "\n"
       "func get_health():\n"
       "\treturn health\n"
       "\n"
       "class Inner:\n"
       "\tfunc m():\n"
       "\t\tpass\n",
       {
           {SymbolKind::Property, "health", "health", 4, 4,
            "var health = 100 setget set_health, get_health"},
           {SymbolKind::Property, "mana", "mana", 5, 9, "var mana: int:"},
           {SymbolKind::Function, "set_health", "set_health", 11, 12, "func set_health(value):"},
           {SymbolKind::Function, "get_health", "get_health", 14, 15, "func get_health():"},
           {SymbolKind::Class, "Inner", "Inner", 17, 19, "class Inner:"},
           {SymbolKind::Method, "m", "Inner::m", 18, 19, "func m():"},
       }},
  };
  return all;
}

}  // namespace ast_fixtures
