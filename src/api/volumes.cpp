// Volume routes.
#include "filestore/volumes.h"

#include "api/chapter_response.h"
#include "api/app.h"
#include "api/routes.h"
#include "filestore/fields.h"
#include "filestore/novels.h"
#include "filestore/store.h"
#include "middleware/errors.h"

namespace api {
namespace {

using util::json::Ordered;


namespace fields = filestore::fields;
using fields::Merge;

// The list, create and update handlers all answer through this one mapping, so a volume has the
// same shape in each of them.
Ordered volumeToResponse(const filestore::Volume& v) {
  return fields::ToJSON(fields::VolumeFields(), v, fields::Form::kAnswer);
}

// The keys of a volume body; a new volume takes them all, a change only those it gives.
constexpr fields::Rule kVolumeBody[] = {{"volume_num"}, {"title"}, {"description"}};
constexpr fields::Rule kVolumeChange[] = {
    {"volume_num", Merge::kIfGiven}, {"title", Merge::kIfGiven}, {"description", Merge::kIfGiven}};

void ListVolumes(http::Context& c) {
  // The ":id" part of the path is the novel's ID here and in the other handlers, and the volume's
  // own ID comes as ":volume_id".
  auto list = filestore::ListVolumes(Store(c), c.Param("id"));
  if (!list) return middleware::WriteShortError(c, 500, "获取卷列表失败");
  WriteData(c, ListOrNull(*list, volumeToResponse));
}

void CreateVolume(http::Context& c) {
  auto body = DecodeBody(c);
  filestore::Volume v;
  if (body) {
    util::json::Reader rd(*body, "CreateVolumeRequest");
    fields::Request<filestore::Volume> req;
    fields::Read(rd, fields::VolumeFields(), std::span<const fields::Rule>(kVolumeBody), req);
    // A body of the wrong shape is turned into a failed body, so the single check below answers
    // both it and undecodable JSON with 400. Apply still runs after such a failure, but its result
    // is dropped with v.
    if (!rd.ok()) body = util::Fail(*rd.error());
    fields::Apply(fields::VolumeFields(), kVolumeBody, req, v);
  }
  if (!body || v.title.empty()) return middleware::WriteShortError(c, 400, "参数错误");
  // The novel comes from the path, since volume_num, title and description are the only keys taken
  // from the body.
  v.novel_id = c.Param("id");
  // Nothing is made for a novel that does not exist.
  if (!filestore::GetNovel(Store(c), v.novel_id)) return middleware::WriteShortError(c, 404, "小说不存在");
  if (auto st = filestore::CreateVolume(Store(c), v); !st) {
    // A novel deleted meanwhile is answered as one that never was (nothing was made).
    if (st.error().IsMissing(util::Record::kNovel))
      return middleware::WriteShortError(c, 404, "小说不存在");
    return middleware::WriteShortError(c, 500, "创建失败");
  }
  // v is passed to CreateVolume and then answered from the same object, without reading the volume
  // again.
  WriteData(c, volumeToResponse(v));
}

void UpdateVolume(http::Context& c) {
  std::string novel_id = c.Param("id"), volume_id = c.Param("volume_id");
  // Looked up before the body is decoded, so an unknown volume gets 404 even when the body is
  // malformed too. This read only picks the answer; the volume that is changed is read again under
  // the lock.
  if (!filestore::GetVolume(Store(c), novel_id, volume_id)) return middleware::WriteShortError(c, 404, "卷不存在");
  auto body = DecodeBody(c);
  fields::Request<filestore::Volume> req;
  if (body) {
    util::json::Reader rd(*body, "UpdateVolumeRequest");
    fields::Read(rd, fields::VolumeFields(), std::span<const fields::Rule>(kVolumeChange), req);
    if (!rd.ok()) body = util::Fail(*rd.error());
  }
  if (!body) return middleware::WriteShortError(c, 400, "参数错误");
  auto& fs = Store(c);
  // Reading, merging and writing happen under one hold of the novel's lock, while the body was
  // parsed before it. A change made between the first lookup and this point is therefore kept: if
  // another request set the title and this body gives only a description, the new title survives.
  auto written = fs.WithNovelLockResult<filestore::Volume>(novel_id, [&]() -> util::Result<filestore::Volume> {
    auto v = filestore::GetVolume(fs, novel_id, volume_id);
    if (!v) return util::Fail(v.error());
    fields::Apply(fields::VolumeFields(), kVolumeChange, req, *v);
    v->updated_at = util::Time::Now();
    if (auto st = filestore::WriteVolumeMetaLocked(fs, *v); !st) return util::Fail(st.error());
    return v;
  });
  // A volume gone meanwhile (with its novel, say) is answered as one that never was.
  if (!written && written.error().IsMissing(util::Record::kVolume))
    return middleware::WriteShortError(c, 404, "卷不存在");
  if (!written) return middleware::WriteShortError(c, 500, "更新失败");
  WriteData(c, volumeToResponse(*written));
}

void DeleteVolume(http::Context& c) {
  if (!filestore::DeleteVolume(Store(c), c.Param("id"), c.Param("volume_id"))) {
    return middleware::WriteShortError(c, 500, "删除失败");
  }
  WriteMessage(c, "删除成功");
}

}  // namespace

// The names after the colons must match those the handlers pass to Param.
void RegisterVolumeRoutes(http::RouterGroup& g) {
  g.GET("/:id/volumes", ListVolumes);
  g.POST("/:id/volumes", CreateVolume);
  g.PUT("/:id/volumes/:volume_id", UpdateVolume);
  g.DELETE("/:id/volumes/:volume_id", DeleteVolume);
}

}  // namespace api
