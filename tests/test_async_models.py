"""The asynchronous model classes and functions of `quillstore.models`."""
import asyncio
import dataclasses
import inspect
from typing import Optional

import pytest

from quillstore import AsyncDatabase, Database, QuillStoreSchemaError, models


@dataclasses.dataclass
class Person:
    __quillstore_primary_key__ = "id"
    id: int
    name: str
    age: int
    nick: Optional[str] = None


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize(
    "sync_cls, async_cls",
    [(models.ModelCollection, models.AsyncModelCollection),
     (models.ModelQuery, models.AsyncModelQuery)],
)
def test_classes_mirror_the_synchronous_ones(sync_cls, async_cls):
    def methods(cls):
        return {n: getattr(cls, n).__text_signature__ for n in dir(cls)
                if not n.startswith("_") and callable(getattr(cls, n))}

    assert methods(async_cls) == methods(sync_cls)
    assert models.AsyncModelCollection.__doc__ == "Async model-backed collection (see [`AsyncDatabase`])."
    assert models.AsyncModelQuery.__doc__ == "Async query builder returning model instances."
    for name, signature in [("async_collection", "(db, model_cls)"), ("async_plan", "(db, model_cls)"),
                            ("async_apply", "(db, model_cls, *, force=False)")]:
        assert getattr(models, name).__text_signature__ == signature


def test_async_collection_works_at_the_call():
    async def main():
        adb = await AsyncDatabase.open_in_memory()
        people = models.async_collection(adb, Person)  # not awaited: registered already
        assert isinstance(people, models.AsyncModelCollection) and people.name == "persons"
        assert await adb.collection_names() == ["persons"]
        assert isinstance(models.async_collection(adb, Person), models.AsyncModelCollection)
        with pytest.raises(TypeError, match="must be AsyncDatabase"):
            models.async_collection(Database.open_in_memory(), Person)
        with pytest.raises(TypeError, match="must be Database"):
            models.collection(adb, Person)

        @dataclasses.dataclass
        class NoKey:
            id: int

        with pytest.raises(ValueError, match="model must define"):
            models.async_collection(adb, NoKey)

    run(main())


def test_rows_come_back_as_instances():
    async def main():
        adb = await AsyncDatabase.open_in_memory()
        people = models.async_collection(adb, Person)
        assert await people.insert(Person(1, "ann", 30)) is None
        await people.insert(Person(2, "bob", 40, "b"))
        assert await people.get(1) == Person(1, "ann", 30)
        assert await people.get(Person(2, "", 0)) == Person(2, "bob", 40, "b")
        assert await people.get(3) is None
        assert await people.all() == [Person(1, "ann", 30), Person(2, "bob", 40, "b")]
        query = people.where(Person.age, 40)
        assert isinstance(query, models.AsyncModelQuery)
        assert await query.all() == [Person(2, "bob", 40, "b")]
        assert (await query.explain()).startswith("Plan:")
        older = people.where("age", 30).order_by("id", desc=True).limit(5)
        assert [p.name for p in await older.select(["name"]).all()] == ["ann"]
        assert [p.name for p in await people.all(fields=["name"])] == ["ann", "bob"]
        await people.update(1, {"nick": "a"})
        assert await people.get(1) == Person(1, "ann", 30, "a")
        with pytest.raises(ValueError, match="cannot update missing row"):
            await people.update(9, {"nick": "x"})
        await people.delete(Person(2, "", 0))
        assert await people.get(2) is None
        with pytest.raises(TypeError):
            people.get("not an int")  # the key converts at the call

    run(main())


def test_apply_and_plan_resolve_through_the_database():
    @dataclasses.dataclass
    class Grown:
        __quillstore_primary_key__ = "id"
        __quillstore_collection__ = "persons"
        id: int
        name: str
        age: int
        nick: Optional[str] = None
        score: Optional[float] = None

    async def main():
        adb = await AsyncDatabase.open_in_memory()
        models.async_collection(adb, Person)
        plan = models.async_plan(adb, Grown)
        assert isinstance(plan, asyncio.Future)
        assert (await plan)["change"] == "safe"
        assert await models.async_apply(adb, Grown) == 2
        with pytest.raises(QuillStoreSchemaError):
            await models.async_apply(adb, Person)  # dropping a field is breaking

    run(main())
