// The queue class.
#include <gtest/gtest.h>

#include "script_world_fixture.h"

namespace {

class QueueApiTest : public WorldApiFixture {};

// A queue holding 1, "a" and null.
const char* kThree = "local q = queue(1, 2, 3); q.push(1); q.push(\"a\"); q.push(null); ";

TEST_F(QueueApiTest, Members) {
  const std::string three = kThree;
  check({
      {"return queue(1, 2, 3).len()", "0"},
      {three + "return q.len() + \",\" + q.front() + \",\" + q.back() + \",\" + q[1]", "3,1,null,a"},
      {three + "local p = q.pop(); return p + \",\" + q.len() + \",\" + q.front()", "1,2,a"},
      {three + "q.clear(); return q.len()", "0"},
      {three + "q[0] = 5; return q.front()", "5"},
      {"return typeof queue()", "queue"},
      {"return typeof queue().len", "function"},
      {"queue().front()", "error: Cannot get front element from empty queue!"},
      {"queue().back()", "error: Cannot get back element from empty queue!"},
      {"queue().pop()", "error: Cannot pop element from empty queue!"},
      {"queue().push()", "error: wrong number of parameters"},
      {"queue().push(1, 2)", "error: wrong number of parameters"},
      {"queue().len(1)", "error: wrong number of parameters"},
      {"queue().pop(1)", "error: wrong number of parameters"},
      {"return queue.len.call({})", "error: wrong type (queue expected, got table)"},
      {"return queue.pop.call(null)", "error: wrong type (queue expected, got null)"},
  });
}

TEST_F(QueueApiTest, IndexMisses) {
  const std::string three = kThree;
  check({
      {three + "return q[-1]", "error: the index '-1' does not exist"},
      {three + "return q[3]", "error: the index '3' does not exist"},
      {three + "return q[\"x\"]", "error: the index 'x' does not exist"},
      {three + "return q.nothing", "error: the index 'nothing' does not exist"},
      {"local q = queue(); q[0] = 5", "error: the index '0' does not exist"},
  });
}

TEST_F(QueueApiTest, Foreach) {
  const std::string three = kThree;
  check({
      {three + "local s = \"\"; foreach (i, v in q) s += i + \"=\" + v + \" \"; return s", "0=1 1=a 2=null "},
      // One pop per step visits every element once, always at index 0.
      {three + "local s = \"\"; foreach (i, v in q) { s += i + \"=\" + v + \" \"; q.pop(); } return s + q.len()",
       "0=1 0=a 0=null 0"},
      {three + "foreach (i, v in q) { q.pop(); q.pop(); }", "error: _nexti returned an invalid idx"},
      // Pushing inside a loop reaches the new elements too.
      {"local q = queue(); q.push(1); local n = 0; foreach (v in q) if (++n < 3) q.push(v); return n", "3"},
      // Nested loops share the cursor: the inner one ends the outer one.
      {three + "local n = 0; foreach (a in q) foreach (b in q) ++n; return n", "3"},
  });
}

TEST_F(QueueApiTest, ClonesShareValues) {
  check({
      {"local t = {v = 1}; local q = queue(); q.push(t); q.push(2); local c = clone q; c.front().v = 7; c.pop();"
       "return t.v + \",\" + q.len() + \",\" + c.len() + \",\" + typeof c",
       "7,2,1,queue"},
      // A queue inside itself goes with the VM, and so do the values of a
      // queue left to the collector.
      {"local q = queue(); q.push(q); q.push([1, 2]); return q.front() == q", "true"},
  });
}

TEST_F(QueueApiTest, CoroutinesKeepTheirQueues) {
  check({
      {"local t = newthread(function() { local q = queue(); q.push(\"x\"); suspend(q); return 1; });"
       "local q = t.call(); t.wakeup(); t = null; collectgarbage(); q.push(\"y\"); return q.pop() + q.pop()",
       "xy"},
  });
}

}  // namespace
