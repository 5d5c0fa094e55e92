// Test harness of the data access objects: a DAO built from a container
// whose database bearer records every call (around a real or an offline
// bearer) and whose logger bearer records the names asked for, and a raw
// row insert for seeding tables.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/log/testing/recording_logger.h"
#include "metadata/base/db/testing/fake_bearers.h"
#include "metadata/common/context/container/container.h"
#include "metadata/db/daos/statements.h"
#include "metadata/testing/recording_bearer.h"

namespace zv::metadata::db::daos::testing {

using common::context::container::AppContainer;
using metadata::testing::RecordingDatabaseBearer;

template <class D>
struct DaoHarness {
  using Make = std::function<std::unique_ptr<D>(const AppContainer&)>;
  DaoHarness(std::shared_ptr<DatabaseBearer> inner, const Make& make)
      : recording(std::make_shared<RecordingDatabaseBearer>(std::move(inner))),
        loggers(std::make_shared<base::db::testing::RecordingLoggerBearer>()),
        container(zv::Context::Background(), Bearers()),
        dao(make(container)) {}

  // The only call since the last Last() or Reset.
  RecordingDatabaseBearer::Call Last() {
    auto calls = recording->Calls();
    recording->Reset();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordingDatabaseBearer::Call{} : calls.back();
  }

  std::shared_ptr<RecordingDatabaseBearer> recording;
  std::shared_ptr<base::db::testing::RecordingLoggerBearer> loggers;
  AppContainer container;
  std::unique_ptr<D> dao;

 private:
  AppContainer::Bearers Bearers() {
    AppContainer::Bearers b;
    b.database = recording;
    b.logger = loggers;
    return b;
  }
};

// Inserts `row` into its table directly, failing the test on an error.
template <class R>
void InsertRow(const zv::Context& ctx, DatabaseBearer& bearer, const R& row) {
  commons::log::testing::RecordingLogger log;
  auto insert = BuildInsertStatement(ctx, bearer, log, std::string(R::TableName()), R::ColumnList());
  auto values = row.Values();
  auto n = bearer.ExecuteStatement(ctx, insert, values);
  ASSERT_TRUE(n.has_value()) << R::TableName() << ": " << n.error().Text();
}

}  // namespace zv::metadata::db::daos::testing
