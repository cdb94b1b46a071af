// The registry of the experiment templates that plugins offer, arranged in template groups.
#include "grouped_class_registry.hpp"

namespace {

const solvarin_registry::RegistryNames kTemplateNames = {
    .module = "solvarin_client.experiment.experiment_template_registry",
    .class_name = "ExperimentTemplateRegistry",
    .instance = "experiment_template_registry",
    .groups_table = "_ExperimentTemplateRegistry__experiment_template_groups",
    .records_table = "_ExperimentTemplateRegistry__experiment_templates",
    .classes_table = "_ExperimentTemplateRegistry__experiment_templates_class",
    .loader = "_ExperimentTemplateRegistry__load_templates",
    .reg = "reg_template",
    .reg_group_arg = "template_group",
    .reg_detail_arg = "template_detail",
    .get = "get_template",
    .get_group_arg = "template_group",
    .get_name_arg = "template_name",
    .list_groups = "list_template_groups",
    .list_items = "list_templates",
    .hook = "experiment_template_extension",
    .record_key = "exp",
    .record_key_required = true,
    .no_group_msg = "exp_temp_no_group",
    .no_item_msg = "exp_temp_no_temp",
    .item_module = "solvarin_client.experiment.experiment_template",
    .item_class = "ExperimentTemplate",
    .get_before_clear = true,
    .class_doc = "The experiment templates that plugins offer, by template group.",
};

}  // namespace

SOLVARIN_MODULE(experiment_template_registry, m) {
  solvarin_registry::define_registry(m, kTemplateNames);
}
