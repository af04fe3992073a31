#pragma once
// A script host whose script API reaches a test's own world parts.
#include "host_fixture.h"
#include "script/api/script_world.h"

class WorldApiFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(true));
  }
  void TearDown() override {
    HostFixture::TearDown();
    scriptWorld() = ScriptWorldServices{};
  }
};
