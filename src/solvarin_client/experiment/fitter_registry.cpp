// The registry of the fitters that plugins offer, arranged in fitter groups: listed by group
// and handed out as new instances bound to a device group.
#include "grouped_class_registry.hpp"

namespace {

const solvarin_registry::RegistryNames kFitterNames = {
    .module = "solvarin_client.experiment.fitter_registry",
    .class_name = "FitterRegistry",
    .instance = "fitter_registry",
    .groups_table = "_FitterRegistry__fitter_groups",
    .records_table = "_FitterRegistry__fitters",
    .classes_table = "_FitterRegistry__fitters_class",
    .loader = "_FitterRegistry__load_fitters",
    .reg = "reg_fitter",
    .reg_group_arg = "fitter_group",
    .reg_detail_arg = "fitter_detail",
    .get = "get_fitter",
    .get_group_arg = "fitter_group",
    .get_name_arg = "fitter_name",
    .list_groups = "list_fitter_groups",
    .list_items = "list_fitters",
    .hook = "fitter_extension",
    .record_key = "fitter",
    .record_key_required = false,
    .no_group_msg = "fitter_no_group",
    .no_item_msg = "fitter_no_fitter",
    .item_module = "solvarin_client.experiment.fitter",
    .item_class = "Fitter",
    .get_before_clear = false,
    .class_doc = "The fitters that plugins offer, by fitter group.",
};

}  // namespace

SOLVARIN_MODULE(fitter_registry, m) {
  solvarin_registry::define_registry(m, kFitterNames);
}
