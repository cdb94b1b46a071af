"""The calibration-graph records on the installed pydantic."""
import pytest

from solvarin_client.auto_cali import dag_schema
from solvarin_client.auto_cali.dag_schema import DAGSchema, JobRunConfig, NodeConfig


def node(**extra):
    return {"title": "a", "node_class_name": "A", "config": {}, **extra}


def test_document_with_defaults_and_extra_keys():
    schema = DAGSchema.model_validate({"title": "g", "description": None, "extra": 1,
                                       "nodes": [node(unused=2), node(title="b")]})
    first, second = schema.nodes
    assert isinstance(first, NodeConfig) and isinstance(second, NodeConfig)
    assert (first.title, second.title) == ("a", "b")
    assert first.dependency_condition == second.dependency_condition == "ALL_SUCCESS"
    assert first.depends_on == second.depends_on == [] and first.depends_on is not second.depends_on
    assert not hasattr(schema, "extra") and not hasattr(first, "unused")
    assert DAGSchema.model_validate({"title": "g", "description": "d", "nodes": []}).nodes == []


@pytest.mark.parametrize("document, text", [
    ({"title": "g", "nodes": []}, "description"),
    ({"title": "g", "description": None, "nodes": [node(dependency_condition="all_success")]},
     "all_success is not a valid value"),
    ({"title": "g", "description": None, "nodes": [node(dependency_condition=3)]},
     "dependency_condition"),
    ({"title": "g", "description": None, "nodes": [{"title": "a", "node_class_name": "A"}]},
     "config"),
    ({"title": 3, "description": None, "nodes": []}, "title"),
    ({"title": "g", "description": None, "nodes": [node(depends_on=["x", 4])]}, "depends_on"),
])
def test_refused_documents(document, text):
    with pytest.raises(ValueError) as caught:
        DAGSchema.model_validate(document)
    assert text in str(caught.value)


def test_a_number_is_refused_before_the_condition_check(monkeypatch):
    with pytest.raises(ValueError) as caught:
        NodeConfig(**node(dependency_condition=3))
    assert "is not a valid value" not in str(caught.value)


def test_conditions_are_read_at_each_check(monkeypatch):
    assert NodeConfig(**node(dependency_condition="IGNORE")).dependency_condition == "IGNORE"
    monkeypatch.setattr(dag_schema, "IGNORE", "SKIP")
    assert NodeConfig(**node(dependency_condition="SKIP")).dependency_condition == "SKIP"
    with pytest.raises(ValueError, match="IGNORE is not a valid value"):
        NodeConfig(**node(dependency_condition="IGNORE"))


def test_validate_is_the_condition_check():
    assert NodeConfig.validate("ANY_SUCCESS") == "ANY_SUCCESS"
    with pytest.raises(ValueError, match="^x is not a valid value$"):
        NodeConfig.validate("x")


def test_job_run_record():
    assert JobRunConfig.model_validate({"title": "t", "description": "d",
                                        "template_name": None}).template_name is None
    for document in ({"title": "t", "description": "d"},
                     {"title": "t", "description": None, "template_name": "x"}):
        with pytest.raises(ValueError):
            JobRunConfig.model_validate(document)
    assert (dag_schema.ALL_SUCCESS, dag_schema.ANY_SUCCESS, dag_schema.IGNORE) == (
        "ALL_SUCCESS", "ANY_SUCCESS", "IGNORE")
