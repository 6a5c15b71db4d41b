"""Stand-in for the outside module pelko.lib.qorrel.util (its fairness-aware split)."""
from sklearn.model_selection import train_test_split


def fair_stratified_train_test_split(X, y, *arrays, favorable_labels, protected_attributes,
                                     test_size=0.25, random_state=None):
    """Train/test split of X, y and the further arrays, stratified by y.

    Returns, for each array in turn, its training part and then its test part.
    """
    return train_test_split(X, y, *arrays, test_size=test_size, random_state=random_state,
                            stratify=y, shuffle=True)
