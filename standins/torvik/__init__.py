"""Stand-in for the outside tree-ensemble library torvik."""
import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.ensemble import RandomForestRegressor

__all__ = ["BatchedTreeEnsembleClassifier", "BatchedTreeEnsembleRegressor"]


class _BatchedBoosting(BaseEstimator):
    """Gradient boosting whose every step is a batch of regression trees (a small
    random forest fitted on the negative gradient)."""

    def __init__(self, n_batches=10, batch_size=4, learning_rate=0.3, max_depth=3,
                 base_ensemble=None, random_state=0):
        self.n_batches = n_batches
        self.batch_size = batch_size
        self.learning_rate = learning_rate
        self.max_depth = max_depth
        self.base_ensemble = base_ensemble
        self.random_state = random_state

    def _fit_batch(self, X, target, step):
        batch = RandomForestRegressor(n_estimators=self.batch_size, max_depth=self.max_depth,
                                      random_state=self.random_state + step, n_jobs=1)
        return batch.fit(X, target)

    def _fit_base(self, X, y):
        self.ensembles_ = []
        if self.base_ensemble is None:
            self.base_ensemble_fitted_ = False
            return False
        self.base_ensemble_fitted_ = clone(self.base_ensemble).fit(X, y)
        return True


class BatchedTreeEnsembleRegressor(RegressorMixin, _BatchedBoosting):
    """Least-squares boosting of tree batches."""

    def fit(self, X, y):
        X = np.asarray(X)
        y = np.asarray(y, dtype=np.float64)
        self.base_score_ = float(np.mean(y))
        if self._fit_base(X, y):
            return self
        pred = np.full(len(y), self.base_score_)
        for step in range(self.n_batches):
            batch = self._fit_batch(X, y - pred, step)
            pred += self.learning_rate * batch.predict(X)
            self.ensembles_.append(batch)
        return self

    def predict(self, X):
        X = np.asarray(X)
        if self.base_ensemble_fitted_:
            return self.base_ensemble_fitted_.predict(X)
        pred = np.full(len(X), self.base_score_)
        for batch in self.ensembles_:
            pred += self.learning_rate * batch.predict(X)
        return pred


def _softmax(margin):
    e = np.exp(margin - margin.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def _sigmoid(margin):
    return 1.0 / (1.0 + np.exp(-margin))


class BatchedTreeEnsembleClassifier(ClassifierMixin, _BatchedBoosting):
    """Log-loss boosting of tree batches: one margin for two classes, one margin
    per class otherwise, the batches of a step serving the classes in turn."""

    def fit(self, X, y):
        X = np.asarray(X)
        self.classes_, codes = np.unique(np.asarray(y), return_inverse=True)
        self.n_classes_ = len(self.classes_)
        if self.n_classes_ < 2:
            raise ValueError("BatchedTreeEnsembleClassifier needs at least two classes, got %d."
                             % self.n_classes_)
        onehot = np.eye(self.n_classes_)[codes]
        prior = np.clip(onehot.mean(axis=0), 1e-6, 1 - 1e-6)
        if self.n_classes_ == 2:
            self.base_score_ = float(np.log(prior[1] / prior[0]))
        else:
            self.base_score_ = np.log(prior)
        if self._fit_base(X, y):
            return self
        margin = self._initial_margin(len(X))
        for step in range(self.n_batches):
            if self.n_classes_ == 2:
                batch = self._fit_batch(X, onehot[:, 1] - _sigmoid(margin[:, 0]), step)
                margin[:, 0] += self.learning_rate * batch.predict(X)
                self.ensembles_.append(batch)
                continue
            gradient = onehot - _softmax(margin)
            for c in range(self.n_classes_):
                batch = self._fit_batch(X, gradient[:, c], step * self.n_classes_ + c)
                margin[:, c] += self.learning_rate * batch.predict(X)
                self.ensembles_.append(batch)
        return self

    def _initial_margin(self, n_rows):
        return np.tile(np.atleast_1d(np.asarray(self.base_score_, dtype=np.float64)), (n_rows, 1))

    def decision_function(self, X):
        X = np.asarray(X)
        margin = self._initial_margin(len(X))
        for i, batch in enumerate(self.ensembles_):
            margin[:, i % margin.shape[1]] += self.learning_rate * batch.predict(X)
        return margin

    def predict_proba(self, X):
        if self.base_ensemble_fitted_:
            return self.base_ensemble_fitted_.predict_proba(np.asarray(X))
        margin = self.decision_function(X)
        if self.n_classes_ == 2:
            p = _sigmoid(margin[:, 0])
            return np.column_stack([1.0 - p, p])
        return _softmax(margin)

    def predict(self, X):
        if self.base_ensemble_fitted_:
            return self.base_ensemble_fitted_.predict(np.asarray(X))
        margin = self.decision_function(X)
        if self.n_classes_ == 2:
            return self.classes_[(margin[:, 0] > 0).astype(np.intp)]
        return self.classes_[np.argmax(margin, axis=1)]
