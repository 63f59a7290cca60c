"""Python module definition"""
# Types of the extension module `quarndb`, for editors and type checkers; an extension module has
# no Python source to read. `make test-install` runs mypy's stubtest against the installed module,
# so every name, parameter and default here must match the module exactly.
#
# Where the module converts an argument through `__index__` or `__float__`, the parameter takes the
# matching protocol, so NumPy scalars type-check as they run. The dicts the module returns have
# fixed keys and are typed by the private TypedDicts below; they exist only for type checkers.
# Returned lists of names are list[str], not lists of literals, so that callers may extend them.
from collections.abc import Sequence
from typing import Any, Final, Literal, SupportsFloat, SupportsIndex, TypedDict, final

import numpy as np
import numpy.typing as npt

__all__ = [
    "QuarnDB",
    "SearchParams",
    "SearchResult",
    "RelationshipType",
    "create_database",
    "version",
    "create_auto_relationship_config",
    "get_algorithm_types",
    "__version__",
    "RELATIONSHIP_TYPES",
    "DESCRIPTION",
]

__version__: str
RELATIONSHIP_TYPES: int
DESCRIPTION: str

# A one-dimensional float32 array; any other shape or dtype raises TypeError, and a
# non-contiguous view raises TypeError "The given array is not contiguous".
_Embedding = npt.NDArray[np.float32]
# A number narrowed to a 32-bit float: a float, or anything with __float__ or __index__.
_Float = SupportsFloat | SupportsIndex
# Metadata: str keys and JSON-like values; any other value is stored as its str() text.
_Metadata = dict[str, Any]
_RelationshipTypeName = Literal["semantic", "hierarchical", "temporal", "causal", "associative"]
_AlgorithmName = Literal["similarity", "metadata", "temporal", "hierarchical", "semantic"]

class _Vector(TypedDict):
    id: str
    embedding: _Embedding
    metadata: _Metadata
    created_at: str
    updated_at: str

class _Relationship(TypedDict):
    id: str
    from_id: str
    source_id: str
    to_id: str
    target_id: str
    relationship_type: _RelationshipTypeName
    strength: float
    metadata: _Metadata
    created_at: str
    updated_at: str

class _Candidate(TypedDict):
    source_id: str
    target_id: str
    relationship_type: _RelationshipTypeName
    strength: float
    confidence: float
    algorithm: _AlgorithmName
    score: float
    metadata: _Metadata

class _Statistics(TypedDict):
    vector_count: int
    relationship_count: int
    dimension: int | None

class _AutoRelationshipConfig(TypedDict):
    enabled: bool
    similarity_threshold: float
    max_relationships_per_vector: int
    max_analysis_candidates: int
    min_confidence: float
    background_processing: bool
    algorithms: list[str]

# The export document: record times end in "Z", and relationship types are capitalised.
class _ExportedVector(TypedDict):
    id: str
    embedding: list[float]
    metadata: _Metadata
    created_at: str
    updated_at: str

class _ExportedRelationship(TypedDict):
    id: str
    source_id: str
    target_id: str
    relationship_type: Literal["Semantic", "Hierarchical", "Temporal", "Causal", "Associative"]
    strength: float
    metadata: _Metadata
    created_at: str
    updated_at: str

class _ExportDocument(TypedDict):
    exported_at: str
    relationships: list[_ExportedRelationship]
    statistics: _Statistics
    vectors: dict[str, _ExportedVector]
    version: str

@final
class QuarnDB:
    """Python wrapper for QuarnDB"""

    # Without a dimension, the first vector added settles it. `config` may hold
    # "similarity_threshold", "relationship_weight" (clamped to [0, 1]) and "auto_normalize".
    def __new__(
        cls, dimension: SupportsIndex | None = None, config: dict[str, Any] | None = None
    ) -> QuarnDB: ...
    def dimension(self) -> int | None: ...
    def vector_count(self) -> int: ...
    def relationship_count(self) -> int: ...
    def is_empty(self) -> bool: ...
    def add_vector(
        self, vector_id: str, embedding: _Embedding, metadata: _Metadata | None = None
    ) -> None: ...
    def get_vector(self, vector_id: str) -> _Vector | None: ...
    def vector_exists(self, vector_id: str) -> bool: ...
    def has_vector(self, vector_id: str) -> bool: ...
    def list_vectors(self) -> list[str]: ...
    def remove_vector(self, vector_id: str) -> None: ...
    def update_vector_metadata(self, vector_id: str, metadata: _Metadata) -> None: ...
    def search(
        self, query: _Embedding, params: SearchParams | None = None
    ) -> list[SearchResult]: ...
    # Type names are matched ignoring case; an unknown one raises RuntimeError.
    def add_relationship(
        self,
        source_id: str,
        target_id: str,
        relationship_type: str,
        strength: _Float = 0.8,
        metadata: _Metadata | None = None,
    ) -> None: ...
    def get_relationships(
        self, vector_id: str, relationship_type: str | None = None
    ) -> list[_Relationship]: ...
    def list_relationships(
        self, vector_id: str, relationship_type: str | None = None
    ) -> list[_Relationship]: ...
    def has_relationship(self, from_id: str, to_id: str) -> bool: ...
    def remove_relationship(self, from_id: str, to_id: str) -> None: ...
    # Pairs of a vector and its hop count. A bare str as `relationship_types` raises TypeError.
    def get_connected_vectors(
        self,
        vector_id: str,
        max_hops: SupportsIndex = 2,
        relationship_types: Sequence[str] | None = None,
    ) -> list[tuple[_Vector, int]]: ...
    def get_statistics(self) -> _Statistics: ...
    def export_data(self) -> _ExportDocument: ...
    def is_auto_relationships_enabled(self) -> bool: ...
    def get_auto_relationship_config(self) -> _AutoRelationshipConfig | None: ...
    def detect_relationships_for_vector(self, vector_id: str) -> list[_Candidate]: ...
    def batch_detect_relationships(self) -> list[_Candidate]: ...
    # `auto_relationships` None means True.
    def add_vector_with_auto_relationships(
        self,
        vector_id: str,
        embedding: _Embedding,
        metadata: _Metadata | None = None,
        auto_relationships: bool | None = None,
    ) -> None: ...
    # Any subset of the keys of create_auto_relationship_config()'s result; other keys are ignored.
    def enable_auto_relationships(
        self, config: dict[str, Any] | _AutoRelationshipConfig
    ) -> None: ...
    def disable_auto_relationships(self) -> None: ...
    def import_data(self, data: dict[str, Any] | _ExportDocument) -> None: ...

@final
class SearchParams:
    """Python wrapper for search parameters"""

    # Values are stored as given and checked only by QuarnDB.search; None means its default.
    def __new__(
        cls,
        top_k: SupportsIndex | None = None,
        include_relationships: bool | None = None,
        max_hops: SupportsIndex | None = None,
        similarity_threshold: _Float | None = None,
        relationship_weight: _Float | None = None,
        relationship_types: Sequence[str] | None = None,
    ) -> SearchParams: ...
    @property
    def top_k(self) -> int | None: ...
    @top_k.setter
    def top_k(self, value: SupportsIndex | None) -> None: ...
    @property
    def include_relationships(self) -> bool | None: ...
    @include_relationships.setter
    def include_relationships(self, value: bool | None) -> None: ...
    @property
    def max_hops(self) -> int | None: ...
    @max_hops.setter
    def max_hops(self, value: SupportsIndex | None) -> None: ...
    @property
    def similarity_threshold(self) -> float | None: ...
    @similarity_threshold.setter
    def similarity_threshold(self, value: _Float | None) -> None: ...
    @property
    def relationship_weight(self) -> float | None: ...
    @relationship_weight.setter
    def relationship_weight(self, value: _Float | None) -> None: ...
    @property
    def relationship_types(self) -> list[str] | None: ...
    @relationship_types.setter
    def relationship_types(self, value: Sequence[str] | None) -> None: ...

# Created only by QuarnDB.search: calling the class raises TypeError "No constructor defined".
@final
class SearchResult:
    """Python wrapper for search results"""

    @property
    def vector_id(self) -> str: ...
    @property
    def similarity_score(self) -> float: ...
    @property
    def combined_score(self) -> float: ...
    @property
    def source(self) -> Literal["direct", "relationship"]: ...
    @property
    def hop_count(self) -> int: ...

# A namespace of the type names: calling the class raises TypeError "No constructor defined".
@final
class RelationshipType:
    """Python wrapper for relationship types"""

    SEMANTIC: Final = "semantic"
    HIERARCHICAL: Final = "hierarchical"
    TEMPORAL: Final = "temporal"
    CAUSAL: Final = "causal"
    ASSOCIATIVE: Final = "associative"
    @staticmethod
    def all() -> list[str]: ...

def create_database(dimension: SupportsIndex) -> QuarnDB:
    """Create a QuarnDB instance with specific dimension"""

def version() -> str:
    """Get version information"""

def create_auto_relationship_config(
    enabled: bool | None = None,
    similarity_threshold: _Float | None = None,
    max_relationships_per_vector: SupportsIndex | None = None,
    algorithms: Sequence[str] | None = None,
    min_confidence: _Float | None = None,
) -> _AutoRelationshipConfig:
    """Create an auto-relationship configuration"""

def get_algorithm_types() -> list[str]:
    """Get available algorithm types for auto-relationship detection"""
