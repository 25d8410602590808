/*
 * Turns the combat-log progress records into ordered JSON and reads them back. The readers are
 * tables of keys and the writers set the same keys by hand, so a key added or renamed on one side
 * has to change on the other too. The records nest: a log's state holds a checkpoint, with its
 * meta and zone, and perhaps a replay with its stamps, and the outer readers and writers call the
 * inner ones. Each reader is built once, on the first call, and building an outer one builds those
 * inside it, so the types must not refer to each other in a circle.
 */
#include "combatlog/records.hpp"

namespace kv {

namespace {

// A JSON object of texts read in the order its keys stand; a repeated key keeps its first place
// and its last value, as every map reader does.
rec::Reader<InsertionMap<std::string>> insertion_map_of_strings() {
  // A value that read_string refuses fails the whole map with that error; no partly filled map is
  // returned.
  return [](const rec::Node& n, const rec::Ctx& c) -> Result<InsertionMap<std::string>> {
    if (n.kind != rec::Node::Kind::Object) return fail(rec::invalid_type(n, c, "a map"));
    InsertionMap<std::string> out;
    // An upper bound, since repeated keys are still counted here: {"a":"1","b":"2","a":"3"}
    // reserves three places and ends as a with 3, then b with 2.
    out.reserve(n.keys.size());
    for (std::size_t k = 0; k < n.keys.size(); ++k) {
      auto v = rec::read_string(n.items[k], c);
      if (!v) return fail(std::move(v.error()));
      out.insert_or_assign(n.keys[k], std::move(*v));
    }
    return out;
  };
}

template <class T>
OrderedJson optional_value(const std::optional<T>& v) {
  // An unset value becomes null, so its key stays in the object. Both branches name OrderedJson
  // because the conditional needs one common type.
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson strings_object(const InsertionMap<std::string>& m) {
  // Made an object explicitly: a default-constructed value is null, and an empty map would then be
  // stored as null instead of {}.
  OrderedJson o = OrderedJson::object();
  o.get_ref<OrderedJson::object_t&>().reserve(m.size());
  // The map's keys are unique, so each one is a new member, and the map's order becomes the order
  // of the stored object.
  for (const auto& [k, v] : m) append_new_member(o, k, v);
  return o;
}

}  // namespace

rec::Reader<LogMeta> LogMeta::deserialize() {
  using namespace rec;
  // None of the four keys is required, because log_meta_to_ordered leaves out the unset ones; a
  // log whose header has not been read yet is stored as {}.
  static const auto reader = record_reader(Record<LogMeta>{
      "LogMeta",
      {
          field("log_version", &LogMeta::log_version, optional(Reader<uint32_t>(read_u32))),
          field("advanced", &LogMeta::advanced, optional(Reader<bool>(read_bool))),
          field("build", &LogMeta::build, optional(Reader<std::string>(read_string))),
          field("project_id", &LogMeta::project_id, optional(Reader<uint32_t>(read_u32))),
      }});
  return reader;
}

rec::Reader<Zone> Zone::deserialize() {
  using namespace rec;
  // The values are wrapped in optional because zone_to_ordered writes an unset one as null.
  static const auto reader = record_reader(Record<Zone>{
      "Zone",
      {
          field("instance_id", &Zone::instance_id, optional(Reader<uint32_t>(read_u32))),
          field("name", &Zone::name, optional(Reader<std::string>(read_string))),
          field("difficulty_id", &Zone::difficulty_id, optional(Reader<uint32_t>(read_u32))),
      }});
  return reader;
}

rec::Reader<Checkpoint> Checkpoint::deserialize() {
  using namespace rec;
  // The three parser maps are read as empty when absent: a checkpoint written before they
  // existed still restores (the parser relearns names and owners from the log).
  static const auto reader = record_reader(Record<Checkpoint>{
      "Checkpoint",
      {
          required("offset", &Checkpoint::offset, Reader<uint64_t>(read_u64)),
          required("meta", &Checkpoint::meta, LogMeta::deserialize()),
          field("zone", &Checkpoint::zone, optional(Zone::deserialize())),
          field("year_hint", &Checkpoint::year_hint, optional(Reader<int32_t>(read_i32))),
          field("tz_offset_min", &Checkpoint::tz_offset_min, optional(Reader<int32_t>(read_i32))),
          field("pet_owner", &Checkpoint::pet_owner, insertion_map_of_strings()),
          field("guid_name", &Checkpoint::guid_name, insertion_map_of_strings()),
          field("auras", &Checkpoint::auras, map_of(list(Reader<uint32_t>(read_u32)))),
      }});
  return reader;
}

rec::Reader<EncounterStamp> EncounterStamp::deserialize() {
  using namespace rec;
  // The difficulty may be missing or null, while the id and both times are required: a stamp
  // without them could not be lined up with a pull.
  static const auto reader = record_reader(Record<EncounterStamp>{
      "EncounterStamp",
      {
          field("difficulty_id", &EncounterStamp::difficulty_id, optional(Reader<int64_t>(read_i64))),
          required("encounter_id", &EncounterStamp::encounter_id, Reader<int64_t>(read_i64)),
          required("started_at", &EncounterStamp::started_at, Reader<int64_t>(read_i64)),
          required("server_started_at", &EncounterStamp::server_started_at, Reader<int64_t>(read_i64)),
      }});
  return reader;
}

rec::Reader<Replay> Replay::deserialize() {
  using namespace rec;
  // Only the end offset and the flush flag are required. The other three say what the documents
  // were made with, and a record lacking them is still read.
  static const auto reader = record_reader(Record<Replay>{
      "Replay",
      {
          required("to", &Replay::to, Reader<uint64_t>(read_u64)),
          required("flush", &Replay::flush, Reader<bool>(read_bool)),
          field("clock_skew_s", &Replay::clock_skew_s, Reader<int64_t>(read_i64)),
          field("parser_data", &Replay::parser_data, Reader<std::string>(read_string)),
          field("stamps", &Replay::stamps, list(EncounterStamp::deserialize())),
      }});
  return reader;
}

rec::Reader<LogFileState> LogFileState::deserialize() {
  using namespace rec;
  // The replay must not become required: log_file_state_to_ordered omits its key while none is
  // set, so such a record could not be read back.
  static const auto reader = record_reader(Record<LogFileState>{
      "LogFileState",
      {
          required("identity", &LogFileState::identity, Reader<std::string>(read_string)),
          required("size", &LogFileState::size, Reader<uint64_t>(read_u64)),
          required("mtime", &LogFileState::mtime, Reader<int64_t>(read_i64)),
          required("checkpoint", &LogFileState::checkpoint, Checkpoint::deserialize()),
          required("finished", &LogFileState::finished, Reader<bool>(read_bool)),
          field("uploaded", &LogFileState::uploaded, Reader<bool>(read_bool)),
          field("replay", &LogFileState::replay, optional(Replay::deserialize())),
      }});
  return reader;
}

OrderedJson log_meta_to_ordered(const LogMeta& m) {
  OrderedJson o = OrderedJson::object();
  // The tests ask whether a value is set, not what it is: an advanced flag known to be false is
  // still written as false.
  if (m.log_version) o["log_version"] = *m.log_version;
  if (m.advanced) o["advanced"] = *m.advanced;
  if (m.build) o["build"] = *m.build;
  if (m.project_id) o["project_id"] = *m.project_id;
  return o;
}

OrderedJson zone_to_ordered(const Zone& z) {
  OrderedJson o = OrderedJson::object();
  o["instance_id"] = optional_value(z.instance_id);
  o["name"] = optional_value(z.name);
  o["difficulty_id"] = optional_value(z.difficulty_id);
  return o;
}

OrderedJson checkpoint_to_ordered(const Checkpoint& c) {
  OrderedJson o = OrderedJson::object();
  o["offset"] = c.offset;
  o["meta"] = log_meta_to_ordered(c.meta);
  // Having no zone and having a zone with nothing known in it are different states: the first is
  // stored as null, the second as an object of three nulls.
  o["zone"] = c.zone ? zone_to_ordered(*c.zone) : OrderedJson(nullptr);
  o["year_hint"] = optional_value(c.year_hint);
  o["tz_offset_min"] = optional_value(c.tz_offset_min);
  o["pet_owner"] = strings_object(c.pet_owner);
  // The order of this map matters after a restart too: close_encounter takes the first GUID
  // standing under a name, so storing the names sorted could make it choose another one.
  o["guid_name"] = strings_object(c.guid_name);
  OrderedJson auras = OrderedJson::object();
  // The names come out in byte order, as std::map keeps them, so equal checkpoints give the same
  // text here.
  for (const auto& [name, ids] : c.auras) append_new_member(auras, name, OrderedJson(ids));
  o["auras"] = std::move(auras);
  return o;
}

OrderedJson log_file_state_to_ordered(const LogFileState& s) {
  OrderedJson o = OrderedJson::object();
  o["identity"] = s.identity;
  o["size"] = s.size;
  o["mtime"] = s.mtime;
  o["checkpoint"] = checkpoint_to_ordered(s.checkpoint);
  o["finished"] = s.finished;
  o["uploaded"] = s.uploaded;
  // The key is left out rather than written as null, unlike the zone of a checkpoint.
  if (s.replay) o["replay"] = replay_to_ordered(*s.replay);
  return o;
}

OrderedJson replay_to_ordered(const Replay& r) {
  OrderedJson o = OrderedJson::object();
  o["to"] = r.to;
  o["flush"] = r.flush;
  o["clock_skew_s"] = r.clock_skew_s;
  o["parser_data"] = r.parser_data;
  // Started as an array so that a replay without stamps is stored as [] and not as null.
  OrderedJson stamps = OrderedJson::array();
  for (const EncounterStamp& st : r.stamps) {
    OrderedJson one = OrderedJson::object();
    // A stamp has no writer of its own; the keys set here must match the table in
    // EncounterStamp::deserialize.
    one["difficulty_id"] = optional_value(st.difficulty_id);
    one["encounter_id"] = st.encounter_id;
    one["started_at"] = st.started_at;
    one["server_started_at"] = st.server_started_at;
    stamps.push_back(std::move(one));
  }
  o["stamps"] = std::move(stamps);
  return o;
}

}  // namespace kv
