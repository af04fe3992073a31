function show(label, v) { print(label + " = " + (v == null ? "null" : v) + "\n"); }
show("\"\".find(\"\")", "".find(""));
show("\"abc\".find(\"\")", "abc".find(""));
show("\"abc\".find(\"\", 2)", "abc".find("", 2));
show("\"abc\".find(\"\", 3)", "abc".find("", 3));
show("\"abc\".find(\"c\", 2)", "abc".find("c", 2));
show("\"abc\".find(\"c\", 3)", "abc".find("c", 3));
show("\"abc\".find(\"a\", 9)", "abc".find("a", 9));
show("\"abcabc\".find(\"bc\", 2)", "abcabc".find("bc", 2));
show("\"abc\".find(\"x\")", "abc".find("x"));
