/*
 * Feeds short script texts to parseBlock and checks the Pno tree that comes back. Statements are
 * the children of the returned block, arguments are the children of a statement, and extra() gives
 * a node's name, value or decoded text. Input that was not accepted is left in rest, so a refused
 * text shows up there and not as an exception. Trees are compared either node by node or as text,
 * through the stream operator for structure and pprint for script form.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sstream.h"
#include "util/script.h"

namespace {

std::string s(string_view v) { return std::string(v.data(), v.size()); }

std::string dump(const Pno& n) {
  ostringstream os;
  os << n;
  return std::string(os.str().c_str());
}

std::string pretty(const Pno& n) {
  ostringstream os;
  pprint(os, n, 0);
  return std::string(os.str().c_str());
}

TEST(Script, StatementsArgumentsAndComments) {
  Pno b = parseBlock("/ip address add address=10.0.0.1/24 interface=ether1; print detail\n", false);
  EXPECT_TRUE(b.rest.empty());
  ASSERT_EQ(b.children.size(), 2u);
  const Pno& add = b.children[0];
  EXPECT_EQ(add.kind, Pno::CMD);
  EXPECT_EQ(s(add.extra()), "/ip");
  ASSERT_EQ(add.children.size(), 4u);
  EXPECT_EQ(s(add.children[0].extra()), "address");
  EXPECT_EQ(add.children[2].kind, Pno::ARG);
  EXPECT_EQ(s(add.children[2].extra()), "address");
  EXPECT_EQ(s(add.children[2].text), "address=10.0.0.1/24");
  EXPECT_EQ(s(add.children[2].children[0].extra()), "10.0.0.1/24");
  EXPECT_EQ(s(b.children[1].extra()), "print");

  // A comment line between commands is skipped; "#" after a command is an
  // argument.
  Pno c = parseBlock("a\n# a comment\nb #x\n", false);
  ASSERT_EQ(c.children.size(), 2u);
  ASSERT_EQ(c.children[1].children.size(), 1u);
  EXPECT_EQ(s(c.children[1].children[0].extra()), "#x");

  // A named argument without a value ends the arguments: the block stops
  // there.
  Pno d = parseBlock("set name=", false);
  ASSERT_EQ(d.children.size(), 1u);
  EXPECT_TRUE(d.children[0].children.empty());
  // rest starts at the argument's name, not after the "=", so the unfinished argument is handed
  // back whole while the command before it stays in the tree.
  EXPECT_EQ(s(d.rest), "name=");

  // name=value alone is one argument; a continuation joins lines.
  Pno e = parseBlock("x=5\nput \\\n  $x", false);
  // The backslash, the line end and the indentation after it vanish, so $x is the argument of put
  // and not a third statement.
  ASSERT_EQ(e.children.size(), 2u);
  EXPECT_EQ(e.children[0].kind, Pno::ARG);
  ASSERT_EQ(e.children[1].children.size(), 1u);
  EXPECT_EQ(e.children[1].children[0].kind, Pno::LOOKUP);
  EXPECT_EQ(s(e.children[1].children[0].extra()), "x");
}

TEST(Script, Strings) {
  struct Case {
    const char* text;
    int kind;
    std::string decoded;
  };
  // In "\41B" the escape takes exactly two hex digits: 41 is "A" and the B stays plain text. "\_"
  // stands for a space. The ERR rows fail on an unknown escape, a second digit that is not hex,
  // and a missing closing quote; their decoded text is not used.
  const Case cases[] = {
      {"\"plain\"", Pno::STR, "plain"},
      {"\"\\41B\"", Pno::STR, "AB"},
      {"\"a\\_b\\n\\\"\\$\"", Pno::STR, "a b\n\"$"},
      {"\"bad \\x\"", Pno::ERR, ""},
      {"\"bad \\4g\"", Pno::ERR, ""},
      {"\"open", Pno::ERR, ""},
  };
  for (const Case& c : cases) {
    std::string src = std::string("put ") + c.text;
    Pno b = parseBlock(src.c_str(), false);
    if (c.kind == Pno::ERR) {
      // Either outcome is accepted for a bad string: no statement at all, or a put that lost its
      // argument.
      EXPECT_TRUE(b.children.empty() || b.children[0].children.empty()) << c.text;
      EXPECT_FALSE(b.rest.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(b.children.size(), 1u) << c.text;
    ASSERT_EQ(b.children[0].children.size(), 1u) << c.text;
    const Pno& str = b.children[0].children[0];
    EXPECT_EQ(str.kind, c.kind) << c.text;
    EXPECT_EQ(s(str.extra()), c.decoded) << c.text;
  }
  Pno sub = parseBlock("put \"name $id and $[get x] done\"", false);
  const Pno& cat = sub.children[0].children[0];
  EXPECT_EQ(cat.kind, Pno::VAL);
  EXPECT_EQ(cat.op, Pno::CAT_OP);
  // The string is cut at each substitution: "name ", $id, " and ", $[get x], " done". The
  // bracketed command becomes a CMD node directly.
  ASSERT_EQ(cat.children.size(), 5u);
  EXPECT_EQ(s(cat.children[0].extra()), "name ");
  EXPECT_EQ(cat.children[1].kind, Pno::LOOKUP);
  EXPECT_EQ(cat.children[3].kind, Pno::CMD);
  EXPECT_EQ(s(cat.children[4].extra()), " done");
}

// Smaller precedence values bind tighter.
TEST(Script, ExpressionsBindInTheCommonOrder) {
  struct Case {
    const char* expr;
    const char* printed;
  };
  // pprint puts parentheses around the operands of a binary operator, which makes the grouping
  // visible. 1 - 2 - 3 groups from the left, but 1 << 2 << 3 from the right. The words "and" and
  // "or" print as && and ||, and a prefix operator takes its operand before * or && does.
  const Case cases[] = {
      {"(1 + 2 * 3)", "(1) + ((2) * (3))"},
      {"(1 * 2 + 3)", "((1) * (2)) + (3)"},
      {"(1 - 2 - 3)", "((1) - (2)) - (3)"},
      {"(a or b and c)", "(a) || ((b) && (c))"},
      {"($x = 1 && $y < 2)", "(($x) = (1)) && (($y) < (2))"},
      {"(! $a and $b)", "(! $a) && ($b)"},
      {"(- 2 * 3)", "(- 2) * (3)"},
      {"($p in 10.0.0.0/8 || any $q)", "(($p) in (10.0.0.0/8)) || (any $q)"},
      {"(1 << 2 << 3)", "(1) << ((2) << (3))"},
      {"((1 + 2) * 3)", "((1) + (2)) * (3)"},
  };
  for (const Case& c : cases) {
    std::string src = std::string("put ") + c.expr;
    Pno b = parseBlock(src.c_str(), false);
    ASSERT_EQ(b.children.size(), 1u) << c.expr << "\n" << dump(b);
    ASSERT_EQ(b.children[0].children.size(), 1u) << c.expr << "\n" << dump(b);
    ostringstream os;
    // Prints the expression node alone; printing the whole block would add braces and indentation.
    pprint(os, b.children[0].children[0], 0);
    EXPECT_EQ(std::string(os.str().c_str()), c.printed) << c.expr;
  }
  // A missing ")" is an error running from the "(".
  Pno bad = parseBlock("put (1 + 2", false);
  EXPECT_FALSE(bad.rest.empty());
  Pno e = parseBlock("(1 + 2)", false);
  ASSERT_EQ(e.children.size(), 1u) << "an expression as a statement";
}

TEST(Script, BlocksSubstitutionAndPrinting) {
  // With true the block keeps its own copy of the text in str, and the nodes' views point into
  // that copy.
  Pno b = parseBlock("if ($a > 1) do={ put [get name]; set x=\"y\" }\nquit", true);
  EXPECT_TRUE(b.rest.empty());
  EXPECT_FALSE(b.str.empty()) << "the copy lives in the block";
  ASSERT_EQ(b.children.size(), 2u);
  const Pno& cmd = b.children[0];
  ASSERT_EQ(cmd.children.size(), 2u);
  // The second child of "if" is the argument do, whose value, the braces, is its only child.
  const Pno& body = cmd.children[1].children[0];
  EXPECT_EQ(body.kind, Pno::BLOCK);
  ASSERT_EQ(body.children.size(), 2u);
  EXPECT_EQ(body.children[0].children[0].kind, Pno::CMD);

  EXPECT_EQ(dump(b),
            " Pno::BLOCK D\n"
            "   Pno::CMD [if]\n"
            "     Pno::VAL MORE_OP\n"
            "       Pno::LOOKUP [a]\n"
            "       Pno::VAL [1]\n"
            "     Pno::ARG [do]\n"
            "       Pno::BLOCK\n"
            "         Pno::CMD [put]\n"
            "           Pno::CMD [get]\n"
            "             Pno::VAL [name]\n"
            "         Pno::CMD [set]\n"
            "           Pno::ARG [x]\n"
            "             Pno::STR [y]\n"
            "   Pno::CMD [quit]\n");
  std::string printed = pretty(b);
  // Every child one level deeper than its parent; a statement gets its
  // block's indentation and its own, and an empty line after it.
  EXPECT_EQ(printed,
            "{\n"
            "  if ($a) > (1) do={\n"
            "              put           get name\n"
            "\n"
            "\n"
            "              set x=\"y\" \n"
            "\n"
            "      }\n"
            " \n"
            "\n"
            "  quit\n"
            "\n"
            "}\n");
  // The tree moves with its views (the copy's block goes with it).
  Pno moved = static_cast<Pno&&>(b);
  // "quit" is read through a view, so it comes out right only if the copied text is still alive
  // after the move.
  EXPECT_EQ(s(moved.children[1].extra()), "quit");
}

// Returning at all is the main check here, since a parser that went one call deeper per level
// without a limit could exhaust the stack. Three routes into nesting are tried: parentheses,
// blocks as argument values, and strings opened inside a substitution of another string.
TEST(Script, DeepNestingIsRefusedNotRecursedForever) {
  std::string deep(100000, '(');
  Pno b = parseBlock(string_view(deep.data(), unsigned(deep.size())), false);
  EXPECT_FALSE(b.rest.empty());
  std::string braces = "a=";
  // The text becomes a={b={b= and so on: each brace opens a block whose first argument again has a
  // block as its value.
  for (int i = 0; i < 100000; i++) braces += "{b=";
  Pno c = parseBlock(string_view(braces.data(), unsigned(braces.size())), false);
  EXPECT_FALSE(c.rest.empty());
  std::string quotes = "put ";
  // Each round opens a string and starts a substitution, whose operand is the next round's string.
  for (int i = 0; i < 100000; i++) quotes += "\"$";
  Pno q = parseBlock(string_view(quotes.data(), unsigned(quotes.size())), false);
  EXPECT_FALSE(q.rest.empty());
}

}  // namespace
