#include "api/access/permission/permission.h"

#include <gtest/gtest.h>

#include "api/protoutil/testing/schema.h"
#include "api/protoutil/testing/wire.h"

namespace {

using namespace ::zv::api::access::permission;
namespace pt = zv::api::protoutil::testing;
using zv::api::protoutil::EnumString;

TEST(PermissionSchemaTest, FileAndServiceLayout) {
  pt::ExpectFileLayout({.file_name = "permission.proto",
                        .package = "com.zorvik.access.v1.permission",
                        .imports = {},
                        .messages = {"PermissionAction",
                                     "Permission",
                                     "CreatePermissionsResponse",
                                     "ListPermissionsResponse",
                                     "ListPermissionsStreamResponse",
                                     "SearchPermissionsResponse",
                                     "SearchPermissionsResult",
                                     "UpdatePermissionsResponse",
                                     "CreatePermissionsRequest",
                                     "CreatePermissionRequest",
                                     "UpdatePermissionsRequest",
                                     "UpdatePermissionRequest",
                                     "UpsertPermissionsRequest",
                                     "UpsertPermissionRequest",
                                     "UpsertPermissionsResponse",
                                     "SearchPermissionsRequest",
                                     "ListPermissionsRequest",
                                     "ListPermissionsStreamRequest",
                                     "PermissionsIds",
                                     "UsersGroupsNames",
                                     "DisplayNameAndResourceType",
                                     "IdAndResourceType",
                                     "DeletePermissionsRequest",
                                     "AffectedEntitiesResponse",
                                     "OnPermissionsAffectedRequest",
                                     "DeletePermissionsResponse"},
                        .enums = {"ResourceType", "Action", "Direction", "AffectedEntitiesType"}});
  constexpr const char* kPrefix = "/com.zorvik.access.v1.permission.PermissionResource/";
  auto path = [&](const char* rpc) { return std::string(kPrefix) + rpc; };
  const std::string paths[] = {path("CreatePermissions"),     path("ListPermissions"),
                               path("SearchPermissions"),     path("UpdatePermissions"),
                               path("UpsertPermissions"),     path("DeletePermissions"),
                               path("OnPermissionsAffected"), path("ListPermissionsStream")};
  pt::ExpectRpcs("com.zorvik.access.v1.permission.PermissionResource",
                 {{"CreatePermissions", paths[0], false, false},
                  {"ListPermissions", paths[1], false, false},
                  {"SearchPermissions", paths[2], false, false},
                  {"UpdatePermissions", paths[3], false, false},
                  {"UpsertPermissions", paths[4], false, false},
                  {"DeletePermissions", paths[5], false, false},
                  {"OnPermissionsAffected", paths[6], false, true},
                  {"ListPermissionsStream", paths[7], false, true}});
}

TEST(PermissionSchemaTest, DeprecatedPartsAreMarked) {
  EXPECT_TRUE(ListPermissionsRequest::descriptor()->options().deprecated());
  EXPECT_TRUE(ListPermissionsResponse::descriptor()->options().deprecated());
  const auto* service = Permission::descriptor()->file()->FindServiceByName("PermissionResource");
  ASSERT_NE(service, nullptr);
  for (int i = 0; i < service->method_count(); ++i) {
    EXPECT_EQ(service->method(i)->options().deprecated(),
              service->method(i)->name() == "ListPermissions")
        << service->method(i)->name();
  }
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    int number;
  } deprecated[] = {
      {ResourceType_descriptor(), 5}, {Action_descriptor(), 7}, {Action_descriptor(), 9}};
  for (const auto& c : deprecated) {
    EXPECT_TRUE(c.type->FindValueByNumber(c.number)->options().deprecated()) << c.number;
  }
  EXPECT_FALSE(Action_descriptor()->FindValueByNumber(6)->options().deprecated());
}

TEST(PermissionWireTest, Encodings) {
  pt::ExpectWire({
      {"InvalidateNoticeIsEmpty",
       pt::Build<AffectedEntitiesResponse>([](auto& m) { m.set_type(INVALIDATE); }), ""},
      {"KeepAliveNotice",
       pt::Build<AffectedEntitiesResponse>([](auto& m) { m.set_type(KEEP_ALIVE); }), "20 02"},
      {"FullInvalidationNotice",
       pt::Build<AffectedEntitiesResponse>([](auto& m) { m.set_type(FULL_INVALIDATION); }),
       "20 01"},
      {"NoticeWithNames", pt::Build<AffectedEntitiesResponse>([](auto& m) {
         m.add_permission_ids("p");
         m.add_user_names("u");
         m.add_group_names("g");
       }),
       "0A 01 70 12 01 75 1A 01 67"},
      {"ActionsArePacked", pt::Build<PermissionAction>([](auto& m) {
         m.set_name("a");
         m.add_actions(READ);
         m.add_actions(DEPLOY);
       }),
       "0A 01 61 12 02 01 03"},
      {"PermissionRepo", pt::Build<Permission>([](auto& m) { m.set_resource_type(REPO); }),
       "18 01"},
      {"CreateRequestNumbersOneLower",
       pt::Build<CreatePermissionRequest>([](auto& m) { m.set_resource_type(REPO); }), "10 01"},
      {"PermissionEveryField", pt::Build<Permission>([](auto& m) {
         m.set_id("i");
         m.set_display_name("d");
         m.set_resource_type(REPO);
         auto* user = m.add_user_actions();
         user->set_name("u");
         user->add_actions(READ);
         m.add_group_actions()->set_name("g");
         m.set_custom_data("c");
       }),
       "0A 01 69 12 01 64 18 01 22 06 0A 01 75 12 01 01 2A 03 0A 01 67 32 01 63"},
      {"UpdateRequestLikePermission", pt::Build<UpdatePermissionRequest>([](auto& m) {
         m.set_id("i");
         m.set_custom_data("c");
       }),
       "0A 01 69 32 01 63"},
      {"UpsertRequestEveryField", pt::Build<UpsertPermissionRequest>([](auto& m) {
         m.set_display_name("d");
         m.set_resource_type(BUILD);
         m.add_user_actions()->set_name("u");
         m.add_group_actions()->set_name("g");
         m.set_custom_data("c");
       }),
       "0A 01 64 10 02 1A 03 0A 01 75 22 03 0A 01 67 2A 01 63"},
      {"SearchDesc", pt::Build<SearchPermissionsRequest>([](auto& m) {
         m.set_limit(50);
         m.set_direction(DESC);
       }),
       "18 32 20 01"},
      {"SearchAscIsNotWritten", pt::Build<SearchPermissionsRequest>([](auto& m) {
         m.set_limit(50);
         m.set_direction(ASC);
       }),
       "18 32"},
      {"NegativeLimitTakesTenBytes",
       pt::Build<SearchPermissionsRequest>([](auto& m) { m.set_limit(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"SearchPaging", pt::Build<SearchPermissionsRequest>([](auto& m) {
         m.set_query("q");
         m.set_continue_state("c");
       }),
       "0A 01 71 12 01 63"},
      {"SearchResult", pt::Build<SearchPermissionsResponse>([](auto& m) {
         auto* result = m.add_permissions();
         result->set_display_name("d");
         result->add_users("u");
         result->add_groups("g");
         auto* id = result->add_idandtypes();
         id->set_id("i");
         id->set_resource_type(RELEASE_BUNDLE);
         m.set_continue_state("n");
       }),
       "0A 10 0A 01 64 12 01 75 1A 01 67 22 05 0A 01 69 10 03 12 01 6E"},
      {"SelectionByIds", pt::Build<ListPermissionsStreamRequest>([](auto& m) {
         m.mutable_permissions_ids()->add_permission_ids("p");
       }),
       "0A 03 0A 01 70"},
      {"SelectionByEmptyNames",
       pt::Build<ListPermissionsStreamRequest>([](auto& m) { m.mutable_users_groups_names(); }),
       "12 00"},
      {"NoSelection", pt::Build<ListPermissionsStreamRequest>([](auto&) {}), ""},
      {"SelectionByDisplayNameAndTypes", pt::Build<ListPermissionsRequest>([](auto& m) {
         auto* by = m.mutable_display_name_and_resource_type();
         by->set_display_name("d");
         by->add_resource_type(REPO);
         by->add_resource_type(BUILD);
       }),
       "1A 07 0A 01 64 12 02 01 02"},
      {"StreamedPermission", pt::Build<ListPermissionsStreamResponse>([](auto& m) {
         m.mutable_permission()->set_id("i");
       }),
       "0A 03 0A 01 69"},
      {"Delete", pt::Build<DeletePermissionsRequest>([](auto& m) {
         m.add_permission_ids("a");
         m.add_permission_ids("b");
       }),
       "0A 01 61 0A 01 62"},
      {"CreateList", pt::Build<CreatePermissionsRequest>([](auto& m) {
         m.add_permissions()->set_custom_data("c");
       }),
       "0A 03 2A 01 63"},
  });
}

TEST(PermissionWireTest, UnpackedActionsDecodeToTheSameMessage) {
  auto packed = pt::DecodeHex<PermissionAction>("0A 01 61 12 02 01 03");
  auto unpacked = pt::DecodeHex<PermissionAction>("0A 01 61 10 01 10 03");
  EXPECT_TRUE(pt::SameMessage(packed, unpacked));
  EXPECT_EQ(pt::EncodeHex(unpacked), "0A 01 61 12 02 01 03");
}

TEST(PermissionWireTest, SelectionIsTheLastMemberDecoded) {
  auto empty_names = pt::DecodeHex<ListPermissionsStreamRequest>("12 00");
  EXPECT_EQ(empty_names.ListPermissionsParameters_case(),
            ListPermissionsStreamRequest::kUsersGroupsNames);
  EXPECT_EQ(pt::DecodeHex<ListPermissionsStreamRequest>("").ListPermissionsParameters_case(),
            ListPermissionsStreamRequest::LISTPERMISSIONSPARAMETERS_NOT_SET);

  auto names_last = pt::DecodeHex<ListPermissionsStreamRequest>("0A 03 0A 01 70 12 00");
  EXPECT_TRUE(names_last.has_users_groups_names());
  EXPECT_FALSE(names_last.has_permissions_ids());
  auto ids_last = pt::DecodeHex<ListPermissionsStreamRequest>("12 00 0A 03 0A 01 70");
  EXPECT_TRUE(ids_last.has_permissions_ids());
  EXPECT_FALSE(ids_last.has_users_groups_names());
  EXPECT_EQ(ids_last.permissions_ids().permission_ids(0), "p");
}

TEST(PermissionWireTest, UnnamedNumbersAreKept) {
  auto action = pt::ExpectRoundTrip<PermissionAction>("12 02 0B 01");
  ASSERT_EQ(action.actions_size(), 2);
  EXPECT_EQ(action.actions(0), 11);
  auto permission = pt::ExpectRoundTrip<Permission>("18 09");
  EXPECT_EQ(EnumString(permission.resource_type()), "9");
  auto notice = pt::ExpectRoundTrip<AffectedEntitiesResponse>("12 01 75 20 05 38 01");
  EXPECT_EQ(static_cast<int>(notice.type()), 5);
}

TEST(PermissionEnumTest, TextFormsAndTables) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {EnumString(static_cast<Action>(6)), "MANAGE_QUILLON_MD"},
      {EnumString(static_cast<Action>(7)), "MANAGE_WATCHES"},
      {EnumString(static_cast<Action>(11)), "11"},
      {EnumString(static_cast<AffectedEntitiesType>(2)), "KEEP_ALIVE"},
      {EnumString(static_cast<ResourceType>(6)), "PIPELINE_SOURCE"},
      // Numbered the other way round from the token service's direction.
      {EnumString(static_cast<Direction>(1)), "DESC"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.want);

  EXPECT_EQ(ResourceType_value().at("RELEASE_BUNDLE"), 3);
  EXPECT_FALSE(ResourceType_value().contains("repo"));
  EXPECT_EQ(ResourceType_name().at(1), "REPO");
  EXPECT_EQ(ResourceType_name().size(), 7u);
  EXPECT_EQ(Action_name().size(), 11u);
  EXPECT_EQ(Action_value().at("TRIGGER"), 10);
  EXPECT_EQ(Direction_value().at("ASC"), 0);
  EXPECT_EQ(AffectedEntitiesType_name().at(1), "FULL_INVALIDATION");
}

}  // namespace
