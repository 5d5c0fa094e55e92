#include "metadata/model/records/compounds.h"

namespace zv::metadata::model::records {
namespace {

// The link record's columns followed by the joined ones.
template <class C, class Link>
std::vector<internal::Column<C>> Compound(std::initializer_list<internal::Column<C>> joined) {
  auto cols = internal::Widen<C, Link>(Link::Spec());
  cols.insert(cols.end(), joined);
  return cols;
}

// A lead flag whose holder received nothing reads as the integer 0.
template <class C>
void PostScanWithLead(C& c) {
  if (c.leadInteger.is_null()) c.leadInteger = Value(0);
  internal::PostScanOf(c);
}

Value OptionalText(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

std::span<const internal::Column<CompoundContributorVersionContributor>> CompoundContributorVersionContributor::Spec() {
  using C = CompoundContributorVersionContributor;
  static const auto kSpec = Compound<C, MetadataVersionContributor>(
      {{"Name", &C::Name}, {"Type", &C::Type}, {"Email", &C::Email}, {"Url", &C::Url}});
  return kSpec;
}

std::span<const internal::Column<CompoundFileTarget>> CompoundFileTarget::Spec() {
  using C = CompoundFileTarget;
  static const auto kSpec = Compound<C, MetadataFile>(
      {{"Arch", &C::Arch}, {"Dist", &C::Dist}, {"Compiler", &C::Compiler}, {"CompilerVersion", &C::CompilerVersion}});
  return kSpec;
}

void CompoundFileTarget::PostScan() { PostScanWithLead(*this); }

std::span<const internal::Column<CompoundFileVersionFile>> CompoundFileVersionFile::Spec() {
  using C = CompoundFileVersionFile;
  static const auto kSpec = Compound<C, MetadataFileVersion>(
      {{"Name", &C::Name},
       {"Sha256", &C::Sha256},
       {"Sha1", &C::Sha1},
       {"Md5", &C::Md5},
       {"IsLead", internal::Flag<C>{&C::IsLead, &C::leadInteger, "leadInteger"}},
       {"Length", &C::Length},
       {"MimeType", &C::MimeType},
       {"FileTargetId", &C::FileTargetId}});
  return kSpec;
}

void CompoundFileVersionFile::PostScan() { PostScanWithLead(*this); }

std::span<const internal::Column<CompoundFileVersionFileTarget>> CompoundFileVersionFileTarget::Spec() {
  using C = CompoundFileVersionFileTarget;
  static const auto kSpec = Compound<C, CompoundFileVersionFile>(
      {{"Arch", &C::Arch}, {"Dist", &C::Dist}, {"Compiler", &C::Compiler}, {"CompilerVersion", &C::CompilerVersion}});
  return kSpec;
}

void CompoundFileVersionFileTarget::PostScan() { PostScanWithLead(*this); }

std::span<const internal::Column<CompoundLicensePackageLicense>> CompoundLicensePackageLicense::Spec() {
  using C = CompoundLicensePackageLicense;
  static const auto kSpec = Compound<C, MetadataPackageLicense>({{"Description", &C::Description}, {"Url", &C::Url}});
  return kSpec;
}

std::optional<ValueMap> CompoundLicensePackageLicense::UpdateableColumnsToValues() const {
  const auto& cols = ColumnList();
  return ValueMap{{cols[3], Value(Source)}, {cols[4], Value(static_cast<long long>(Modified))}};
}

std::span<const internal::Column<CompoundLicenseVersionLicense>> CompoundLicenseVersionLicense::Spec() {
  using C = CompoundLicenseVersionLicense;
  static const auto kSpec = Compound<C, MetadataVersionLicense>({{"Description", &C::Description}, {"Url", &C::Url}});
  return kSpec;
}

std::optional<ValueMap> CompoundLicenseVersionLicense::UpdateableColumnsToValues() const {
  const auto& cols = ColumnList();
  return ValueMap{{cols[3], Value(Source)}, {cols[4], Value(static_cast<long long>(Modified))}};
}

std::span<const internal::Column<CompoundRepoVersionRepo>> CompoundRepoVersionRepo::Spec() {
  using C = CompoundRepoVersionRepo;
  static const auto kSpec = Compound<C, MetadataVersionRepo>({{"Name", &C::Name}, {"Url", &C::Url}, {"Type", &C::Type}});
  return kSpec;
}

std::optional<ValueMap> CompoundRepoVersionRepo::UpdateableColumnsToValues() const {
  const auto& cols = ColumnList();
  return ValueMap{{cols[3], OptionalText(LeadFilePath)}, {cols[4], OptionalText(LeadHash)}};
}

std::span<const internal::Column<CompoundSourcesPackageInfoSources>> CompoundSourcesPackageInfoSources::Spec() {
  using C = CompoundSourcesPackageInfoSources;
  static const auto kSpec = Compound<C, MetadataPackageInfoSource>({{"Name", &C::Name}, {"Url", &C::Url}});
  return kSpec;
}

std::optional<ValueMap> CompoundSourcesPackageInfoSources::UpdateableColumnsToValues() const {
  return ValueMap{{ColumnList()[3], Value(static_cast<long long>(Modified))}};
}

}  // namespace zv::metadata::model::records
