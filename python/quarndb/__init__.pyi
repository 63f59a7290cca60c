"""Python module definition"""
# Types of the extension module `quarndb`, for editors and type checkers; an extension module has
# no Python source to read. `make test-install` runs mypy's stubtest against the installed module,
# so every name, parameter and default here must match the module exactly. The docstrings here are
# what editors show on hover; the module's own docstrings are kept short and unchanged.
#
# Where the module converts an argument through `__index__` or `__float__`, the parameter takes the
# matching protocol, so NumPy scalars type-check as they run. Returned lists of names are
# list[str], not lists of literals, so that callers may extend them.
#
# The dicts the module returns have fixed keys, typed by the TypedDicts `Vector`, `Relationship`,
# `Candidate`, `Statistics`, `AutoRelationshipConfig`, `ExportDocument`, `ExportedVector` and
# `ExportedRelationship`. They exist for type checkers only (@type_check_only; stubtest is told so
# by scripts/stubtest-allowlist): import them under `if TYPE_CHECKING:` and use them in
# annotations, never at run time.
from collections.abc import Sequence
from typing import (
    Any,
    Final,
    Literal,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    final,
    type_check_only,
)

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
"""The module's version, the same text as version()."""
RELATIONSHIP_TYPES: int
"""How many relationship types there are (5)."""
DESCRIPTION: str
"""One line saying what the module is."""

# A one-dimensional float32 array; any other shape or dtype raises TypeError, and a
# non-contiguous view raises TypeError "The given array is not contiguous".
_Embedding = npt.NDArray[np.float32]
# A number narrowed to a 32-bit float: a float, or anything with __float__ or __index__.
_Float = SupportsFloat | SupportsIndex
# Metadata: str keys and JSON-like values; any other value is stored as an int when it has
# __index__, a float when it has __float__, else as its str() text.
_Metadata = dict[str, Any]
_RelationshipTypeName = Literal["semantic", "hierarchical", "temporal", "causal", "associative"]
_AlgorithmName = Literal["similarity", "metadata", "temporal", "hierarchical", "semantic"]

@type_check_only
class Vector(TypedDict):
    """A stored vector as get_vector() and get_connected_vectors() return it (typing only).

    `embedding` is a new float32 array (unit length unless the database was made with
    auto_normalize False); `metadata` is a new dict; the times are RFC 3339 texts in UTC.
    """

    id: str
    embedding: _Embedding
    metadata: _Metadata
    created_at: str
    updated_at: str

@type_check_only
class Relationship(TypedDict):
    """A stored relationship as get_relationships() returns it (typing only).

    `from_id` equals `source_id` and `to_id` equals `target_id`; `relationship_type` is
    lower-case; `strength` is in [0, 1].
    """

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

@type_check_only
class Candidate(TypedDict):
    """A relationship detection created (typing only): `algorithm` names the analyzer that
    proposed it, `confidence` passed `min_confidence`, `score` ranked it; `metadata` is {}."""

    source_id: str
    target_id: str
    relationship_type: _RelationshipTypeName
    strength: float
    confidence: float
    algorithm: _AlgorithmName
    score: float
    metadata: _Metadata

@type_check_only
class Statistics(TypedDict):
    """Counts of a database (typing only); `dimension` is None until one is settled."""

    vector_count: int
    relationship_count: int
    dimension: int | None

@type_check_only
class AutoRelationshipConfig(TypedDict):
    """Detection settings (typing only), as create_auto_relationship_config() and
    get_auto_relationship_config() return them. Defaults: enabled False, similarity_threshold 0.7,
    max_relationships_per_vector 10, max_analysis_candidates 1000, min_confidence 0.5,
    background_processing False, algorithms ["similarity", "metadata", "temporal"]."""

    enabled: bool
    similarity_threshold: float
    max_relationships_per_vector: int
    max_analysis_candidates: int
    min_confidence: float
    background_processing: bool
    algorithms: list[str]

@type_check_only
class ExportedVector(TypedDict):
    """A vector in the export document (typing only): the embedding as a list of floats, the
    times as RFC 3339 texts ending in "Z"."""

    id: str
    embedding: list[float]
    metadata: _Metadata
    created_at: str
    updated_at: str

@type_check_only
class ExportedRelationship(TypedDict):
    """A relationship in the export document (typing only); the type name is capitalised."""

    id: str
    source_id: str
    target_id: str
    relationship_type: Literal["Semantic", "Hierarchical", "Temporal", "Causal", "Associative"]
    strength: float
    metadata: _Metadata
    created_at: str
    updated_at: str

@type_check_only
class ExportDocument(TypedDict):
    """The whole content of a database as export_data() returns it and import_data() reads it
    (typing only): `vectors` maps each identifier to its record."""

    exported_at: str
    relationships: list[ExportedRelationship]
    statistics: Statistics
    vectors: dict[str, ExportedVector]
    version: str

@final
class QuarnDB:
    """An in-memory vector database: float32 embeddings with JSON-like metadata, directed typed
    relationships between them, cosine search widened along relationships, automatic relationship
    detection, export and import. Methods may be called from several threads; each call holds the
    interpreter lock until it returns, so calls from several threads take turns, and searching
    from several threads is no faster than from one.

    The first database made in a process installs a log on standard error at level info (one line
    per added vector); RUST_LOG=quarndb=warn in the environment quietens it. The log is written to
    file descriptor 2 directly: redirecting sys.stderr, pytest's capsys and the logging module do
    not see it; redirecting the descriptor (2>file, os.dup2, pytest's capfd) does.

    The order in which a database holds its vectors (list_vectors(), ties between equal scores,
    which vectors detection examines and keeps) differs between databases and between runs.
    """

    def __new__(
        cls, dimension: SupportsIndex | None = None, config: dict[str, Any] | None = None
    ) -> QuarnDB:
        """Makes an empty database.

        Args:
            dimension: length of every embedding; None (default) lets the first vector added
                settle it. A negative value raises OverflowError.
            config: a dict with any of "similarity_threshold" (default 0.0, the search threshold
                when SearchParams leaves it None), "relationship_weight" (default 0.3, likewise),
                both clamped to [0, 1], and "auto_normalize" (default True: embeddings are scaled
                to unit length when stored). Other keys are ignored.
        """

    def dimension(self) -> int | None:
        """The length of every embedding, or None while no vector has settled it."""

    def vector_count(self) -> int:
        """How many vectors are stored."""

    def relationship_count(self) -> int:
        """How many relationships are stored."""

    def is_empty(self) -> bool:
        """Whether no vector is stored."""

    def add_vector(
        self, vector_id: str, embedding: _Embedding, metadata: _Metadata | None = None
    ) -> None:
        """Stores a new vector; with detection enabled, runs detection for it (as
        add_vector_with_auto_relationships does).

        Args:
            vector_id: a non-empty str that is not stored yet.
            embedding: a one-dimensional, contiguous float32 NumPy array of the database's
                dimension, every element finite. A list or a float64 array raises TypeError:
                pass np.asarray(values, dtype=np.float32).
            metadata: str keys and JSON-like values (None, bool, int, float, str, list, dict);
                another value is stored as an int when it has __index__ (NumPy integers, and
                NumPy bools as 1 or 0), as a float when it has __float__ (NumPy floats, Decimal,
                Fraction), else as its str() text (tuples, sets, bytes, datetimes). NaN and
                infinities are stored as None. None (default) stores {}.

        Raises:
            TypeError: an argument of the wrong type, named in the message.
            RuntimeError: "Failed to add vector: ..." for an empty or existing identifier, a
                dimension mismatch or a non-finite element.
        """

    def get_vector(self, vector_id: str) -> Vector | None:
        """The stored vector as a dict with keys "id", "embedding", "metadata", "created_at",
        "updated_at", or None when no vector has this identifier."""

    def vector_exists(self, vector_id: str) -> bool:
        """Whether a vector with this identifier is stored."""

    def has_vector(self, vector_id: str) -> bool:
        """Whether a vector with this identifier is stored (the same as vector_exists)."""

    def list_vectors(self) -> list[str]:
        """The identifiers of every stored vector, in the database's order, which differs
        between databases and between runs: sort them where an order matters."""

    def remove_vector(self, vector_id: str) -> None:
        """Removes the vector if it is stored; a missing identifier is no error.

        Relationships from and to it stay: statistics count them, get_relationships lists them,
        walks and widened searches pass through the removed vector, export writes them, and
        adding the identifier again brings them back. To remove them too, first remove its
        outgoing ones (get_relationships) and its incoming ones (every other vector of
        list_vectors() for which has_relationship(other, vector_id) holds).
        """

    def update_vector_metadata(self, vector_id: str, metadata: _Metadata) -> None:
        """Replaces the vector's whole metadata dict and its "updated_at" time.

        Raises:
            RuntimeError: "Failed to update metadata: Vector not found: <id>" for a missing
                identifier.
        """

    def search(
        self, query: _Embedding, params: SearchParams | None = None
    ) -> list[SearchResult]:
        """Ranks stored vectors by cosine similarity to `query`, widened along relationships.

        Each result's combined score is similarity × (1 − relationship_weight), plus, for
        vectors reached along relationships from the best direct hits, relationship_weight ×
        (1 − hops ÷ max_hops) × the relationship's strength (0.5 past one hop). Results are
        ordered by combined score, highest first, at most top_k of them, one per vector. A
        vector found both directly and along relationships keeps the better score; among the
        walks, which start from the direct hits best first, the first to reach a vector sets its
        score and hop count, even when a later walk reaches it in fewer hops. Equal scores come
        in the database's order, which differs between databases and runs.

        Args:
            query: a one-dimensional, contiguous float32 array of the database's dimension,
                finite and not empty.
            params: the search settings; None (default) or any field left None takes its
                default: top_k 10, include_relationships True, max_hops 2, similarity_threshold
                and relationship_weight from the database's config (0.0 and 0.3), every
                relationship type. Their values are not range-checked (see SearchParams).

        Raises:
            TypeError: a query that is not such an array.
            RuntimeError: "Search failed: ..." for a dimension mismatch, a non-finite or empty
                query or a top_k of 0.
        """

    def add_relationship(
        self,
        source_id: str,
        target_id: str,
        relationship_type: str,
        strength: _Float = 0.8,
        metadata: _Metadata | None = None,
    ) -> None:
        """Stores a directed relationship from `source_id` to `target_id`. An ordered pair holds
        at most one relationship, whatever its type: a second one raises RuntimeError. With
        detection enabled, adding a vector may already have linked the pair (a "temporal" link
        between vectors added close in time, for one): add structural links before detection
        runs for the vector, or check has_relationship first.

        Args:
            source_id, target_id: identifiers of stored vectors.
            relationship_type: "semantic", "hierarchical", "temporal", "causal" or
                "associative" (RelationshipType's constants), matched ignoring case.
            strength: in [0, 1]; 0.8 by default.
            metadata: JSON-like values as for add_vector; None (default) stores {}.

        Raises:
            RuntimeError: "Invalid relationship type: <name>" for an unknown type;
                "Failed to add relationship: ..." for a missing vector, a pair already related
                or a strength outside [0, 1].
        """

    def get_relationships(
        self, vector_id: str, relationship_type: str | None = None
    ) -> list[Relationship]:
        """The vector's outgoing relationships, newest first, as dicts with keys "id",
        "from_id", "source_id", "to_id", "target_id", "relationship_type", "strength",
        "metadata", "created_at", "updated_at"; [] for a missing identifier.

        Args:
            relationship_type: only relationships of this type (ignoring case); None (default)
                for all. An unknown name raises RuntimeError "Invalid relationship type: ...".
        """

    def list_relationships(
        self, vector_id: str, relationship_type: str | None = None
    ) -> list[Relationship]:
        """The same as get_relationships."""

    def has_relationship(self, from_id: str, to_id: str) -> bool:
        """Whether a relationship from `from_id` to `to_id` is stored (the direction counts)."""

    def remove_relationship(self, from_id: str, to_id: str) -> None:
        """Removes the relationship from `from_id` to `to_id`; a missing one is no error."""

    def get_connected_vectors(
        self,
        vector_id: str,
        max_hops: SupportsIndex = 2,
        relationship_types: Sequence[str] | None = None,
    ) -> list[tuple[Vector, int]]:
        """The vectors reached from `vector_id` along outgoing relationships, each with its hop
        count (breadth first, each vector once, the start left out); [] for a missing
        identifier.

        Args:
            max_hops: how many relationships a walk follows at most; 2 by default. A negative
                value raises OverflowError.
            relationship_types: follow only these types (a list of names, not a bare str, which
                raises TypeError; an unknown name raises RuntimeError "Invalid relationship
                type: ..."); None (default) follows every type.
        """

    def get_statistics(self) -> Statistics:
        """A dict with keys "vector_count", "relationship_count", "dimension"."""

    def export_data(self) -> ExportDocument:
        """The whole content as one JSON-shaped dict with keys "exported_at",
        "relationships", "statistics", "vectors", "version"; json.dump writes it as it is."""

    def is_auto_relationships_enabled(self) -> bool:
        """Whether a detection engine is installed (even one whose "enabled" is False)."""

    def get_auto_relationship_config(self) -> AutoRelationshipConfig | None:
        """The installed detection settings with every key, or None without an engine."""

    def detect_relationships_for_vector(self, vector_id: str) -> list[Candidate]:
        """Runs detection for one stored vector against every other and stores each proposed
        relationship whose ordered pair is not related yet.

        Returns:
            The relationships created, best score first, as dicts with keys "source_id",
            "target_id", "relationship_type", "strength", "confidence", "algorithm", "score",
            "metadata".

        Raises:
            RuntimeError: "Failed to detect relationships: ..." without
                enable_auto_relationships or for a missing identifier.
        """

    def batch_detect_relationships(self) -> list[Candidate]:
        """Runs detection for every stored vector and stores each new relationship; returns
        the relationships created, as detect_relationships_for_vector does.

        Raises:
            RuntimeError: "Failed to batch detect relationships: ..." without
                enable_auto_relationships.
        """

    def add_vector_with_auto_relationships(
        self,
        vector_id: str,
        embedding: _Embedding,
        metadata: _Metadata | None = None,
        auto_relationships: bool | None = None,
    ) -> None:
        """Stores a new vector as add_vector does, then, when `auto_relationships` is True or
        None (default) and detection is enabled, runs detection for it; False skips detection.

        Raises:
            TypeError, RuntimeError: as add_vector.
        """

    def enable_auto_relationships(self, config: dict[str, Any] | AutoRelationshipConfig) -> None:
        """Installs a detection engine with these settings, replacing any earlier one.

        Args:
            config: a dict with any of the keys of create_auto_relationship_config()'s result;
                missing keys take their defaults, other keys are ignored. "enabled" defaults to
                False, and an engine that is not enabled proposes nothing: pass "enabled": True.

        The temporal rule reads times as int seconds since 1970 or as texts such as the
        isoformat() of a datetime with a time zone gives; a float (datetime.timestamp()), an int
        of milliseconds or the isoformat() of a datetime without a time zone
        ("2024-03-01T07:30:00": a "T" and no offset) is no time: the next time key is read
        instead, or else the vector's creation time, so records loaded in one run all look close
        in time.
        """

    def disable_auto_relationships(self) -> None:
        """Removes the detection engine; relationships it created stay."""

    def import_data(self, data: dict[str, Any] | ExportDocument) -> None:
        """Adds the vectors and relationships of an export document (as export_data() made it,
        possibly after a round trip through JSON). Every list keeps its order; vectors get new
        creation times and relationships new identifiers and times.

        Raises:
            RuntimeError: "Import failed: ..." for a document that does not parse (then nothing
                changes) or a record that cannot be added (then what came before it stays).
        """

@final
class SearchParams:
    """Settings of one QuarnDB.search call; every field may be left None.

    Values are stored as given and not range-checked: QuarnDB.search raises only for a top_k of
    0. A relationship_weight above 1 gives negative combined scores with the best match last, a
    NaN one NaN scores; a similarity_threshold above 1 or NaN finds nothing. Keep both in
    [0, 1]. None means the default: top_k 10, include_relationships True, max_hops 2,
    similarity_threshold and relationship_weight the database's (0.0 and 0.3 unless its config
    says otherwise), relationship_types every type.
    """

    def __new__(
        cls,
        top_k: SupportsIndex | None = None,
        include_relationships: bool | None = None,
        max_hops: SupportsIndex | None = None,
        similarity_threshold: _Float | None = None,
        relationship_weight: _Float | None = None,
        relationship_types: Sequence[str] | None = None,
    ) -> SearchParams:
        """Makes search settings.

        Args:
            top_k: how many results at most (None: 10); 0 makes search raise RuntimeError, a
                negative value raises OverflowError here.
            include_relationships: widen the search along relationships (None: True).
            max_hops: how far a widening walk goes (None: 2).
            similarity_threshold: the least cosine similarity of a direct hit (None: the
                database's, 0.0 by default).
            relationship_weight: the share of the combined score that comes from
                relationships (None: the database's, 0.3 by default).
            relationship_types: follow only these types, a list of names (None: all); unknown
                names are skipped, and a list of only unknown names means all.
        """

    @property
    def top_k(self) -> int | None:
        """How many results at most; None means 10."""

    @top_k.setter
    def top_k(self, value: SupportsIndex | None) -> None: ...
    @property
    def include_relationships(self) -> bool | None:
        """Whether the search widens along relationships; None means True."""

    @include_relationships.setter
    def include_relationships(self, value: bool | None) -> None: ...
    @property
    def max_hops(self) -> int | None:
        """How many relationships a widening walk follows at most; None means 2."""

    @max_hops.setter
    def max_hops(self, value: SupportsIndex | None) -> None: ...
    @property
    def similarity_threshold(self) -> float | None:
        """The least cosine similarity of a direct hit; None means the database's (0.0)."""

    @similarity_threshold.setter
    def similarity_threshold(self, value: _Float | None) -> None: ...
    @property
    def relationship_weight(self) -> float | None:
        """The weight of relationships in the combined score; None means the database's
        (0.3)."""

    @relationship_weight.setter
    def relationship_weight(self, value: _Float | None) -> None: ...
    @property
    def relationship_types(self) -> list[str] | None:
        """The relationship types a widening walk follows; None means every type."""

    @relationship_types.setter
    def relationship_types(self, value: Sequence[str] | None) -> None: ...

@final
class SearchResult:
    """One ranked result of QuarnDB.search. Made only by search: calling the class raises
    TypeError "No constructor defined". It prints as <builtins.SearchResult object at 0x...>:
    read its properties."""

    @property
    def vector_id(self) -> str:
        """The identifier of the vector found."""

    @property
    def similarity_score(self) -> float:
        """Its cosine similarity to the query."""

    @property
    def combined_score(self) -> float:
        """The score results are ranked by: similarity × (1 − relationship_weight), plus the
        relationship's share for a vector reached along relationships."""

    @property
    def source(self) -> Literal["direct", "relationship"]:
        """"direct" for a hit of the similarity scan, "relationship" for one reached along
        relationships."""

    @property
    def hop_count(self) -> int:
        """0 for a direct hit, else how many relationships led to it."""

@final
class RelationshipType:
    """The relationship type names, as constants. A namespace only: calling the class raises
    TypeError "No constructor defined"."""

    SEMANTIC: Final = "semantic"
    HIERARCHICAL: Final = "hierarchical"
    TEMPORAL: Final = "temporal"
    CAUSAL: Final = "causal"
    ASSOCIATIVE: Final = "associative"
    @staticmethod
    def all() -> list[str]:
        """The five type names: ["semantic", "hierarchical", "temporal", "causal",
        "associative"]."""

def create_database(dimension: SupportsIndex) -> QuarnDB:
    """Makes an empty database for embeddings of `dimension` elements, the same as
    QuarnDB(dimension)."""

def version() -> str:
    """The module's version text, the same as __version__."""

def create_auto_relationship_config(
    enabled: bool | None = None,
    similarity_threshold: _Float | None = None,
    max_relationships_per_vector: SupportsIndex | None = None,
    algorithms: Sequence[str] | None = None,
    min_confidence: _Float | None = None,
) -> AutoRelationshipConfig:
    """A detection settings dict for QuarnDB.enable_auto_relationships, with every key.

    Args (None takes the default):
        enabled: False by default, and an engine that is not enabled proposes nothing.
        similarity_threshold: 0.7; the least cosine similarity the "similarity" analyzer links.
        max_relationships_per_vector: 10; per analyzer and per vector's run.
        algorithms: ["similarity", "metadata", "temporal"]; names from get_algorithm_types(),
            matched ignoring case. Unknown names are dropped, and a list of only unknown names
            keeps the default. A bare str raises TypeError.
        min_confidence: 0.5; proposals of lower confidence are dropped.

    Returns:
        A dict with keys "enabled", "similarity_threshold", "max_relationships_per_vector",
        "max_analysis_candidates" (1000), "min_confidence", "background_processing" (False),
        "algorithms".
    """

def get_algorithm_types() -> list[str]:
    """The detection algorithm names: ["similarity", "metadata", "temporal", "hierarchical",
    "semantic"]. "semantic" is accepted but runs nothing."""
